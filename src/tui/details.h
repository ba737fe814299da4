// The details view: the saved record, the local labels and the app's live details, fetched on a
// worker thread so the screen never waits for the network. Secrets stay hidden until revealed.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/result.h"
#include "store/app_store.h"
#include "tui/frame.h"
#include "tui/input_decoder.h"
#include "tui/library.h"

namespace keplux {

// The one message a lookup sends: the live summary document or a failure message. A channel
// closed without it means the worker ended early (it threw, or was cancelled).
struct LookupChannel {
  std::mutex mutex;
  std::optional<Result<nlohmann::json>> result;  // guarded by mutex
  bool closed = false;                           // guarded by mutex
  std::atomic<bool> cancel{false};               // set when nobody wants the result any more
  std::atomic<bool> finished{false};             // the worker thread has returned
};

// The live lookup: the summary as JSON, or a message. It should give up soon after `cancel`.
using LiveLookup =
    std::function<Result<nlohmann::json>(const StoredApp& app, const std::atomic<bool>& cancel)>;

// The details request with the app's key, as the live variant words its failures.
Result<nlohmann::json> fetch_live_details(const StoredApp& app, const std::atomic<bool>& cancel);

// Starts lookups, each on its own thread, and makes sure none outlives the interface: an
// abandoned lookup is cancelled and its thread joined once it has returned (reap), and the
// destructor cancels and joins whatever is left, so nothing is still inside the network or TLS
// libraries when the process ends.
class LookupWorkers {
 public:
  explicit LookupWorkers(LiveLookup lookup) : lookup_(std::move(lookup)) {}
  ~LookupWorkers();
  LookupWorkers(const LookupWorkers&) = delete;
  LookupWorkers& operator=(const LookupWorkers&) = delete;

  std::shared_ptr<LookupChannel> start(const StoredApp& app);
  // Joins the threads that have returned; never blocks on one that has not.
  void reap();
  std::size_t running() const { return threads_.size(); }

 private:
  struct Worker {
    std::shared_ptr<LookupChannel> channel;
    std::thread thread;
  };
  LiveLookup lookup_;
  std::vector<Worker> threads_;
};

struct DetailsView {
  StoredApp app;              // a copy of the entry's saved record
  nlohmann::json document;    // {"live", "local", "saved"}
  std::string status;
  std::size_t scroll = 0;     // first document line shown
  bool reveal = false;
  std::shared_ptr<LookupChannel> pending;  // the running lookup, if any
};

inline constexpr std::string_view kDetailsUnavailable = "Details unavailable";

// Opens the view for `entry` (replacing `view`, whose lookup is abandoned) and starts a lookup.
void open_details(std::optional<DetailsView>& view, const LibraryEntry& entry,
                  LookupWorkers& workers);

// Takes a finished lookup's result, if there is one, without blocking. True when it changed the
// view.
bool poll_details(DetailsView& view);

enum class DetailsOutcome { kStay, kClose };

// A key while the view is open (Ctrl-C and Ctrl-D are handled before this). `screen_rows` sizes
// PageUp/PageDown.
DetailsOutcome details_key(std::optional<DetailsView>& view, const KeyEvent& key,
                           int screen_rows, const LibraryEntry& entry, LookupWorkers& workers);

// Lowers the stored scroll so the last page is full at this screen size; every key that scrolls
// then moves from the position on screen, even when several keys arrive at once.
void clamp_details_scroll(DetailsView& view, int columns, int rows);

// Draws the view below the header, after clamp_details_scroll.
void draw_details(DetailsView& view, Frame& frame);

// The document text as shown: pretty JSON, with secrets hidden unless revealed.
std::string details_text(const DetailsView& view);

}  // namespace keplux
