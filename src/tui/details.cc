/*
 * Drives the app details screen. Opening it shows the saved record at once and starts a live
 * lookup on a worker thread. LookupWorkers owns the threads, and each thread shares only a
 * LookupChannel with the view: a mutex-guarded result and closed flag, an atomic finished flag
 * used for reaping, and an atomic cancel flag. poll_details takes a closed channel's result into
 * the document's "live" entry. Keys scroll, toggle secret display, refresh or close the screen.
 * Drawing renders the document as indented JSON, secrets hidden unless revealed, wrapped to the
 * width and with the scroll clamped to the last full page.
 */
#include "tui/details.h"

#include <algorithm>

#include "app/app_details.h"
#include "app/app_summary.h"
#include "secrets/redaction.h"
#include "tui/wrap.h"

namespace keplux {
namespace {

constexpr std::string_view kHeadingHidden = "App details · secrets hidden";
constexpr std::string_view kHeadingRevealed = "App details · SECRETS VISIBLE";
constexpr std::string_view kHintsWide =
    "↑↓/PgUp/PgDn scroll · s show/hide secrets · r refresh · Esc back";
constexpr std::string_view kHintsNarrow = "↑↓ scroll · s secrets · r refresh · Esc back";
constexpr std::string_view kLoading = "Loading live details…";
constexpr std::string_view kLoadedHidden = "Live details loaded. Secrets hidden unless revealed.";
constexpr std::string_view kLoadedRevealed = "Live details loaded. Credentials visible.";
// Appended to a lookup's error text, hence the leading period.
constexpr std::string_view kStillAvailable = ". Saved details are still available.";
constexpr std::string_view kStopped = "Live lookup stopped. Saved details are still available.";
constexpr std::string_view kHiddenAgain = "Secrets hidden.";
constexpr std::string_view kRevealed =
    "Credentials are visible on this terminal. Screenshots/logs can capture them.";

// An absent value becomes JSON null, so the key is always shown.
nlohmann::json optional_text(const std::optional<std::string>& text) {
  return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

// "live" stays null until poll_details stores a successful lookup there.
nlohmann::json saved_document(const LibraryEntry& entry) {
  const StoredApp& app = entry.app;
  return nlohmann::json{
      {"live", nullptr},
      {"local", {{"notes", optional_text(entry.notes)}, {"title", optional_text(entry.title)}}},
      {"saved",
       {{"appId", app.app_id},
        {"baseUrl", app.base_url},
        {"canonicalUrl", app.canonical_url},
        {"control", app.control},
        {"managementKey", app.management_key}}}};
}

// An exception leaves result empty, and the view reads an empty result as a stopped lookup. The
// result is stored under the lock before closed is set, so a poll that sees closed also sees the
// result.
void run_lookup(const LiveLookup& lookup, const StoredApp& app,
                const std::shared_ptr<LookupChannel>& channel) {
  std::optional<Result<nlohmann::json>> result;
  try {
    result = lookup(app, channel->cancel);
  } catch (...) {
    // Closing without a result tells the view the lookup stopped.
  }
  {
    std::lock_guard lock(channel->mutex);
    channel->result = std::move(result);
    channel->closed = true;
  }
  // Set last, after the lock is released. reap joins only threads that have reached this point, so
  // its join returns promptly.
  channel->finished.store(true);
}

// For example, 24 rows give 15 lines, drawn on rows 5 to 19, clear of the status at row 21 and the
// hints at row 22. The page is never smaller than 1.
int page_size(int screen_rows) { return std::max(screen_rows - 9, 1); }

// The wrapped lines of `text`, with the scroll lowered to the last full page.
std::vector<LineRange> wrap_and_clamp(DetailsView& view, const std::string& text,
                                      int columns, int rows) {
  const std::size_t width = static_cast<std::size_t>(std::max(columns - 4, 0));
  auto lines = wrap_lines(text, width);
  const std::size_t page = static_cast<std::size_t>(page_size(rows));
  // For example, 40 lines and a page of 15 give a last start of 25, so any larger scroll, such as
  // End's, drops to 25. A text shorter than a page gives 0.
  const std::size_t last_start = lines.size() > page ? lines.size() - page : 0;
  view.scroll = std::min(view.scroll, last_start);
  return lines;
}

}  // namespace

Result<nlohmann::json> fetch_live_details(const StoredApp& app, const std::atomic<bool>& cancel) {
  auto summary = fetch_app_details(app, DetailsVariant::kLive, nullptr, &cancel);
  if (!summary) return fail(summary.error());
  return summary_json(*summary);
}

LookupWorkers::~LookupWorkers() {
  // Every lookup is cancelled before the first join, so the threads can wind down together rather
  // than one after another.
  for (auto& worker : threads_) worker.channel->cancel.store(true);
  for (auto& worker : threads_) worker.thread.join();
}

std::shared_ptr<LookupChannel> LookupWorkers::start(const StoredApp& app) {
  auto channel = std::make_shared<LookupChannel>();
  try {
    // A joinable std::thread destroyed during a failed push_back would call std::terminate.
    threads_.reserve(threads_.size() + 1);  // so adding the started thread cannot throw
    // The thread gets its own copies of the record and the lookup; it shares only the channel.
    std::thread thread([lookup = lookup_, app, channel] { run_lookup(lookup, app, channel); });
    threads_.push_back(Worker{channel, std::move(thread)});
  } catch (const std::exception&) {
    // No thread to be had: the channel closes at once, and the view says the lookup stopped.
    std::lock_guard lock(channel->mutex);
    channel->closed = true;
    channel->finished.store(true);
  }
  return channel;
}

void LookupWorkers::reap() {
  // Only finished threads are joined and removed. Running ones stay for a later reap or for the
  // destructor.
  std::erase_if(threads_, [](Worker& worker) {
    if (!worker.channel->finished.load()) return false;
    worker.thread.join();
    return true;
  });
}

void open_details(std::optional<DetailsView>& view, const LibraryEntry& entry,
                  LookupWorkers& workers) {
  // The lookup being replaced is cancelled, and its thread remains in workers until reaped.
  if (view && view->pending) view->pending->cancel.store(true);
  view.emplace();
  view->app = entry.app;
  view->document = saved_document(entry);
  view->status = kLoading;
  view->pending = workers.start(entry.app);
}

bool poll_details(DetailsView& view) {
  if (!view.pending) return false;
  std::optional<Result<nlohmann::json>> result;
  {
    std::lock_guard lock(view.pending->mutex);
    // The channel is still open, so the result is left in place and nothing changes.
    if (!view.pending->closed) return false;
    result = std::move(view.pending->result);
  }
  // Dropping the channel makes later polls return false until a new lookup starts.
  view.pending.reset();
  if (!result) {
    view.status = kStopped;
  } else if (*result) {
    view.document["live"] = std::move(**result);
    view.status = view.reveal ? kLoadedRevealed : kLoadedHidden;
  } else {
    // A failed lookup keeps the saved document and shows the error with the reminder.
    view.status = result->error() + std::string(kStillAvailable);
  }
  return true;
}

DetailsOutcome details_key(std::optional<DetailsView>& view, const KeyEvent& key,
                           int screen_rows, const LibraryEntry& entry, LookupWorkers& workers) {
  // The view must hold a value.
  DetailsView& v = *view;
  const bool plain = !key.alt && !key.ctrl;
  const auto is_char = [&](char c) { return plain && key.code == KeyCode::kChar && key.ch == static_cast<char32_t>(c); };
  const std::size_t page = static_cast<std::size_t>(page_size(screen_rows));
  // After view.reset() the reference v no longer refers to a view, so the function returns at
  // once.
  if (key.code == KeyCode::kEscape || is_char('q')) {
    if (v.pending) v.pending->cancel.store(true);
    view.reset();
    return DetailsOutcome::kClose;
  }
  if (key.code == KeyCode::kUp || is_char('k')) {
    if (v.scroll > 0) --v.scroll;
  } else if (key.code == KeyCode::kDown || is_char('j')) {
    // Down and PgDn are not bounded here; the next draw or clamp_details_scroll lowers the value.
    ++v.scroll;  // draw_details keeps it within the document
  } else if (key.code == KeyCode::kHome) {
    v.scroll = 0;
  } else if (key.code == KeyCode::kEnd) {
    // Half the largest size_t is far past any document, so it always clamps to the last page.
    // Adding a page afterwards cannot wrap round to a small value.
    v.scroll = static_cast<std::size_t>(-1) / 2;
  } else if (key.code == KeyCode::kPageUp) {
    // PgUp stops at the top instead of wrapping below zero.
    v.scroll = v.scroll > page ? v.scroll - page : 0;
  } else if (key.code == KeyCode::kPageDown) {
    v.scroll += page;
  } else if (is_char('s')) {
    v.reveal = !v.reveal;
    v.status = v.reveal ? kRevealed : kHiddenAgain;
  } else if (is_char('r')) {
    // The view is rebuilt from entry, so scroll and reveal return to a new view's values, and the
    // running lookup is cancelled.
    open_details(view, entry, workers);
  }
  return DetailsOutcome::kStay;
}

std::string details_text(const DetailsView& view) {
  try {
    // When not revealed, the document is passed through hide_document with the management key. Any
    // exception while building or dumping the text shows the fixed unavailable text instead.
    const nlohmann::json shown =
        view.reveal ? view.document : hide_document(view.document, view.app.management_key);
    return shown.dump(2);
  } catch (const std::exception&) {
    return std::string(kDetailsUnavailable);
  }
}

// Clamps the scroll without drawing, using the same text and wrapping as draw_details.
void clamp_details_scroll(DetailsView& view, int columns, int rows) {
  wrap_and_clamp(view, details_text(view), columns, rows);
}

void draw_details(DetailsView& view, Frame& frame) {
  const int rows = frame.rows();
  const std::size_t width = static_cast<std::size_t>(std::max(frame.columns() - 4, 0));
  const std::string text = details_text(view);
  // The scroll is clamped before the loop, so every index used below is within the lines.
  const auto lines = wrap_and_clamp(view, text, frame.columns(), rows);
  const std::size_t page = static_cast<std::size_t>(page_size(rows));

  frame.put(3, 2, Style::kBoldCyan, view.reveal ? kHeadingRevealed : kHeadingHidden, width);
  for (std::size_t i = 0; i < page && view.scroll + i < lines.size(); ++i) {
    const LineRange& line = lines[view.scroll + i];
    // Each line is a range into text, which must stay alive while the lines are used.
    frame.put(5 + static_cast<int>(i), 2, Style::kPlain,
              std::string_view(text).substr(line.begin, line.end - line.begin), width);
  }
  frame.put(rows - 3, 2, Style::kDim, view.status, width);
  // Terminals at least 80 columns wide get the longer hints.
  frame.put(rows - 2, 2, Style::kDim, frame.columns() >= 80 ? kHintsWide : kHintsNarrow, width);
}

}  // namespace keplux
