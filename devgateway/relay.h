// The Origin relay: connected listeners (one per open event stream) and the public requests
// waiting for their replies. A public request is handed to the app's newest listener as a
// `request` event and waits a bounded time; the listener answers through the reply endpoint,
// and a public client that goes away (or a wait that runs out) sends a `cancel` event.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace keplux::devgw {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct RelayLimits {
  std::chrono::milliseconds reply_timeout{30000};
  // A listener runs at most 16 requests at once and treats a 17th as fatal, so the gateway
  // keeps below that, and keeps counting a cancelled request for a grace period because the
  // listener may still be working on it.
  size_t max_in_flight_per_listener = 14;
  std::chrono::milliseconds cancelled_grace{10000};
  size_t max_listeners_per_app = 4;
  size_t max_listeners = 32;
  size_t max_waiting = 32;  // public requests waiting at once, across all apps
  // A public request that finds the listener's slots full waits this long for one before it
  // is answered 503: a page that asks for twenty assets at once is served, not refused.
  std::chrono::milliseconds queue_wait{10000};
  // Public requests waiting for a slot at once, across all apps; more are answered 503 at once.
  // Each holds a server worker while it waits, and the replies that free the slots need
  // workers too: the server gets enough workers for every stream, every relayed request and
  // every queued one (see workers_needed), so a burst of public requests can't leave none for
  // the replies.
  size_t max_queued = 64;
};

// Server workers the relay can hold at once: one per open stream, per relayed request and per
// queued one.
inline size_t workers_needed(const RelayLimits& limits) {
  return limits.max_listeners + limits.max_waiting + limits.max_queued;
}

struct RelayRequest {
  std::string method;
  std::string url;  // path and query on the app host, starting with "/"
  HeaderList headers;
  std::string body;
};

struct RelayReply {
  int status = 0;
  HeaderList headers;
  std::string body;
};

enum class RelayOutcome { kNoListener, kBusy, kReplied, kTimedOut, kClientGone, kListenerLost };

// How a direct write of an event to a listener's stream went.
enum class DirectWrite {
  kWritten,  // sent, or started and left for the writer to finish before anything else
  kNotNow,   // nothing sent: the stream has no room this moment
  kBroken,   // the stream can't go on
};

// Writes one event to a listener's stream; with `wait` false it must not wait for room.
using DirectWriter = std::function<DirectWrite(std::string_view event, bool wait)>;

// How a request relayed by relay_async ended: called once, with kReplied and the reply,
// kListenerLost, kTimedOut, kBusy (it found no slot in the queue's time), or kNoListener (the
// app's listeners left while it waited for a slot: nothing was sent, and the request may be
// served otherwise). It may run with the relay's lock held, so it must not call the relay.
using RelayDone = std::function<void(RelayOutcome, RelayReply)>;

// A request relay_async took: its ID, and when to call deadline_passed for it.
struct AsyncRelay {
  std::string request_id;
  std::chrono::steady_clock::time_point check_at;
};

class Listener;

class Relay {
 public:
  explicit Relay(RelayLimits limits);
  ~Relay();

  // A new listener for the app with its `ready` event queued; null when too many are
  // connected. `end_after_events` ends its stream after that many events (fault injection).
  std::shared_ptr<Listener> connect(const std::string& app_id, const std::string& canonical_url,
                                    std::optional<int64_t> end_after_events);
  void disconnect(const std::shared_ptr<Listener>& listener);

  // The next stream text for the listener: queued events, or an empty text when `wait` passed
  // without one. Nothing once the stream has to end.
  std::optional<std::string> next_stream_text(Listener& listener, std::chrono::milliseconds wait);

  // Every write to the listener's stream holds this lock, so writes never interleave.
  std::mutex& write_lock(Listener& listener);
  // Once the stream is open, a request event may be written by the thread that relays it,
  // through `writer` (called with the write lock held; false when the stream broke), instead of
  // being queued for the stream's own thread: one thread hand-off less per request. Not while
  // fault injection counts the stream's events. Turned off again before the stream ends.
  void write_directly(Listener& listener, DirectWriter writer);
  void stop_writing_directly(Listener& listener);

  bool has_listener(const std::string& app_id);
  size_t listener_count(const std::string& app_id);

  // Relays one public request and waits for its reply. `client_gone` is polled while waiting.
  RelayOutcome relay(const std::string& app_id, const RelayRequest& request,
                     const std::function<bool()>& client_gone, RelayReply& reply);

  // Relays one public request without waiting for its reply: when the app's listener has a
  // slot free it goes at once, else it waits in the queue as relay()'s requests do, with no
  // thread of its own. Its event is written without waiting (the caller never waits for the
  // listener; a stream without room gets it through its own thread). Nothing when the app has
  // no listener or the queue is full: the caller then takes relay()'s way. `done` ends the
  // request, except after client_gone.
  // With `batched`, an event that goes at once is held back until flush_batched(), which the
  // caller runs soon after (before it waits for anything): the events held for one stream then
  // go out together, in one send.
  std::optional<AsyncRelay> relay_async(const std::string& app_id, const RelayRequest& request,
                                        RelayDone done, bool batched = false);
  // Writes the events relay_async held back, in their order, each stream's without waiting (as
  // relay_async writes one).
  void flush_batched();
  // Called at the time relay_async (or the last call of this) gave: a request past its time
  // in the queue ends with kBusy, one past its reply time is cancelled, as relay() cancels,
  // and ends with kTimedOut. Otherwise the time to call again; nothing once it has ended.
  std::optional<std::chrono::steady_clock::time_point> deadline_passed(
      const std::string& request_id);
  // The client of a request relayed by relay_async left: it leaves the queue, or is cancelled
  // as relay() cancels.
  void client_gone(const std::string& request_id);

  // The reply endpoint: false when the request is unknown, already answered, timed out, or
  // was sent to another listener. The slot the reply frees may go to a queued request whose
  // event this thread then writes: with `follow_up` given, that write is left in it, to be run
  // once the reply's own answer is out (the listener needn't wait for the next event to hear
  // that its reply was taken); without, the queued request's own thread writes it. With
  // `batched`, the events of queued requests relayed by relay_async that the slot lets go are
  // held as relay_async's own (see flush_batched).
  bool deliver_reply(const std::string& app_id, const std::string& request_id,
                     const std::string& listener_id, RelayReply reply,
                     std::function<void()>* follow_up = nullptr, bool batched = false);

  // Ends every open stream (fault injection and shutdown).
  void end_all_streams();

 private:
  struct Pending;
  struct Waiter;
  struct QueuedAsync;
  // Request events held back for one listener's stream (see relay_async).
  struct Batch {
    std::shared_ptr<Listener> listener;
    std::vector<std::string> events;
    std::vector<std::shared_ptr<Pending>> pending;  // whose events these are
  };
  void write_batch(Batch& batch);
  // Holds the event of an admitted request for the next flush_batched; a cancel waits for it.
  void batch_locked(std::shared_ptr<Pending> pending, std::string event);

  // A slot on the app's newest listener for a new request, registered as pending; null when
  // every slot is taken (or the app has no listener, which sets `no_listener`).
  std::shared_ptr<Pending> admit_locked(const std::string& app_id, const std::string& request_id,
                                        bool& no_listener);
  // A queued request admitted by the thread that delivered a reply: that thread writes its
  // event, so the request's own thread sleeps on until its reply comes instead of waking only
  // to write it (one thread switch less per queued request). Only for small requests: the
  // event is made under the relay's lock, while the request is sure to be there.
  struct Handoff {
    std::shared_ptr<Pending> pending;
    std::string event;
  };
  // Gives freed slots to queued requests, oldest first, each woken on its own; with `handoffs`,
  // their events are made here and left to the caller to write once the lock is released.
  // With `batched`, the events of async requests are held for flush_batched.
  void serve_queue_locked(std::vector<Handoff>* handoffs = nullptr, bool batched = false);
  void write_handoffs(std::vector<Handoff>& handoffs);
  // An async request admitted from the queue: its event goes out (or to the stream's queue)
  // now, with the relay's lock held, without waiting; or, `batched`, at the next flush.
  void start_queued_locked(QueuedAsync& queued, const std::shared_ptr<Pending>& pending,
                           bool batched);
  // Writes a request event to the listener's stream, or queues it for the stream's thread.
  // Called with `lock` (on the relay's mutex) released; returns with it held.
  // Without `wait`, a write that would have to wait (for the write lock or for room) is left
  // to the stream's thread.
  void send_event(std::unique_lock<std::mutex>& lock, Listener& listener, std::string event,
                  bool wait = true);
  // Takes an async request out of the relay; its `done`, to be called once the lock is
  // released.
  RelayDone settle_locked(Pending& pending);
  // The request's listener is gone: its waiting thread is woken, or its `done` added to `lost`.
  void lose_locked(Pending& pending, std::vector<RelayDone>& lost);
  void queue_cancel_locked(Pending& pending);
  // The request no longer counts against its listener (serve_queue_locked then hands the slot
  // on).
  void release_slot_locked(Pending& pending);
  void cancel_locked(Pending& pending);
  std::shared_ptr<Listener> newest_listener_locked(const std::string& app_id);
  size_t slots_in_use_locked(Listener& listener);

  RelayLimits limits_;
  std::mutex mutex_;
  std::map<std::string, std::vector<std::shared_ptr<Listener>>> listeners_;  // by app, oldest first
  std::map<std::string, std::shared_ptr<Pending>> pending_;                   // by request ID
  size_t listener_total_ = 0;
  std::deque<Waiter*> queue_;  // public requests waiting for a slot, oldest first
  std::map<std::string, std::unique_ptr<QueuedAsync>> queued_async_;  // in queue_, by ID
  std::vector<Batch> batches_;
  std::atomic<bool> has_batches_{false};  // batches_ isn't empty, for a look without the lock
};

}  // namespace keplux::devgw
