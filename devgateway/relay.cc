#include "relay.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "platform/base64.h"
#include "platform/json_text.h"
#include "random.h"

namespace keplux::devgw {
namespace {

using Clock = std::chrono::steady_clock;

// How often a queued request looks at its client and at expired grace periods.
constexpr std::chrono::milliseconds kQueueSlice{200};
// Larger request bodies are encoded into their event by the request's own thread, outside the
// relay's lock (see Relay::Handoff).
constexpr size_t kHandoffBodyLimit = 16384;

std::string sse_event(std::string_view name, const nlohmann::json& data) {
  std::string out = "event: ";
  out += name;
  out += "\ndata: ";
  out += data.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  out += "\n\n";
  return out;
}

// The `request` event, written out directly: it is built once per relayed request, and the
// JSON library would first copy everything (the Base64 body included) into a tree. Members in
// ascending key order, strings as the library's compact output writes them.
std::string request_event(const std::string& app_id, const RelayRequest& request,
                          const std::string& listener_id, const std::string& request_id) {
  std::string out;
  out.reserve(256 + request.url.size() + (request.body.size() + 2) / 3 * 4 +
              request.headers.size() * 64);
  out += "event: request\ndata: {\"appId\":";
  append_json_string(out, app_id);
  out += ",\"bodyBase64\":\"";
  out += base64_encode(request.body);
  out += "\",\"headers\":[";
  for (size_t i = 0; i < request.headers.size(); ++i) {
    if (i > 0) out += ',';
    out += '[';
    append_json_string(out, request.headers[i].first);
    out += ',';
    append_json_string(out, request.headers[i].second);
    out += ']';
  }
  out += "],\"listenerId\":";
  append_json_string(out, listener_id);
  out += ",\"method\":";
  append_json_string(out, request.method);
  out += ",\"requestId\":";
  append_json_string(out, request_id);
  out += ",\"url\":";
  append_json_string(out, request.url);
  out += ",\"version\":\"origin10.request.v1\"}\n\n";
  return out;
}

}  // namespace

class Listener {
 public:
  std::string id;
  std::string app_id;
  std::deque<std::string> events;
  std::condition_variable wake;
  bool closed = false;
  std::optional<int64_t> events_left;  // fault injection: end after this many events
  size_t waiting = 0;                  // requests sent and not yet answered or cancelled
  std::deque<Clock::time_point> cancelled_until;

  std::mutex write_mutex;  // taken before the relay's lock, never after it
  DirectWriter writer;     // under write_mutex; empty: events are queued
};

struct Relay::Pending {
  std::string request_id;
  std::string app_id;
  std::shared_ptr<Listener> listener;
  std::condition_variable wake;
  bool holds_slot = true;  // counted in the listener's `waiting`
  bool replied = false;
  bool listener_lost = false;
  RelayReply reply;
  // Set while another thread writes this request's event on its behalf (see Handoff): the
  // request's thread still sleeps on its queue place's condition variable, which is woken
  // in its stead.
  std::condition_variable* queued_wake = nullptr;
  // Its event is made and not yet out (a Handoff, or held in a Batch): a cancel waits for it.
  bool event_pending = false;
  bool cancel_after_event = false;
  // Set for a request relayed by relay_async: nobody waits on `wake`, and whoever settles the
  // request calls this instead.
  RelayDone done;
  Clock::time_point reply_deadline;  // relay_async's

  void wake_locked() {
    if (queued_wake != nullptr) queued_wake->notify_one();
  }
};

// A public request queued for a slot. Whoever frees one hands it over directly (the request is
// admitted on the waiter's behalf, then only that waiter is woken), so a freed slot wakes one
// thread instead of every queued one, and the queue keeps its order.
struct Relay::Waiter {
  const std::string& app_id;
  const std::string& request_id;
  const RelayRequest& request;
  std::condition_variable wake;
  std::shared_ptr<Pending> admitted;
  bool no_listener = false;
  bool handed_off = false;  // admitted with its event written by the admitting thread
  QueuedAsync* async = nullptr;  // a request of relay_async's, with no thread of its own
};

// A request of relay_async's waiting in the queue: it owns what its place in the queue refers
// to.
struct Relay::QueuedAsync {
  QueuedAsync(const std::string& app, std::string id, const RelayRequest& req, RelayDone d,
              Clock::time_point deadline)
      : app_id(app), request_id(std::move(id)), request(req), done(std::move(d)),
        queue_deadline(deadline), waiter{app_id, request_id, request, {}, nullptr, false, false, this} {}

  std::string app_id;
  std::string request_id;
  RelayRequest request;
  RelayDone done;
  Clock::time_point queue_deadline;
  Waiter waiter;
};

Relay::Relay(RelayLimits limits) : limits_(limits) {}

Relay::~Relay() { end_all_streams(); }

std::shared_ptr<Listener> Relay::connect(const std::string& app_id,
                                         const std::string& canonical_url,
                                         std::optional<int64_t> end_after_events) {
  std::lock_guard lock(mutex_);
  std::vector<std::shared_ptr<Listener>>& list = listeners_[app_id];
  if (list.size() >= limits_.max_listeners_per_app || listener_total_ >= limits_.max_listeners) {
    return nullptr;
  }
  auto listener = std::make_shared<Listener>();
  listener->id = "listener-";
  listener->id += random_hex(16);
  listener->app_id = app_id;
  listener->events_left = end_after_events;
  nlohmann::json ready = {{"appId", app_id},
                          {"canonicalUrl", canonical_url},
                          {"listenerId", listener->id},
                          {"version", "origin10.ready.v1"}};
  listener->events.push_back(sse_event("ready", ready));
  list.push_back(listener);
  ++listener_total_;
  serve_queue_locked();
  return listener;
}

void Relay::disconnect(const std::shared_ptr<Listener>& listener) {
  std::vector<RelayDone> lost;
  std::unique_lock lock(mutex_);
  listener->closed = true;
  auto it = listeners_.find(listener->app_id);
  if (it != listeners_.end()) {
    auto& list = it->second;
    size_t before = list.size();
    std::erase(list, listener);
    listener_total_ -= before - list.size();
    if (list.empty()) listeners_.erase(it);
  }
  std::vector<std::shared_ptr<Pending>> affected;
  for (auto& [id, pending] : pending_) {
    if (pending->listener == listener && !pending->replied) affected.push_back(pending);
  }
  for (auto& pending : affected) lose_locked(*pending, lost);
  serve_queue_locked();
  lock.unlock();
  for (RelayDone& done : lost) done(RelayOutcome::kListenerLost, {});
}

std::optional<std::string> Relay::next_stream_text(Listener& listener,
                                                   std::chrono::milliseconds wait) {
  std::unique_lock lock(mutex_);
  listener.wake.wait_for(lock, wait, [&] { return listener.closed || !listener.events.empty(); });
  if (listener.closed && listener.events.empty()) return std::nullopt;
  if (listener.events_left && *listener.events_left <= 0) {
    listener.closed = true;
    return std::nullopt;
  }
  std::string out;
  while (!listener.events.empty()) {
    if (listener.events_left) {
      if (*listener.events_left <= 0) break;
      --*listener.events_left;
    }
    out += listener.events.front();
    listener.events.pop_front();
  }
  return out;
}

std::mutex& Relay::write_lock(Listener& listener) { return listener.write_mutex; }

void Relay::write_directly(Listener& listener, DirectWriter writer) {
  std::lock_guard writes(listener.write_mutex);
  std::lock_guard lock(mutex_);
  if (listener.events_left || listener.closed) return;
  listener.writer = std::move(writer);
}

void Relay::stop_writing_directly(Listener& listener) {
  std::lock_guard writes(listener.write_mutex);
  listener.writer = nullptr;
}

std::shared_ptr<Listener> Relay::newest_listener_locked(const std::string& app_id) {
  auto it = listeners_.find(app_id);
  if (it == listeners_.end()) return nullptr;
  for (auto l = it->second.rbegin(); l != it->second.rend(); ++l) {
    if (!(*l)->closed) return *l;
  }
  return nullptr;
}

bool Relay::has_listener(const std::string& app_id) { return listener_count(app_id) > 0; }

size_t Relay::listener_count(const std::string& app_id) {
  std::lock_guard lock(mutex_);
  auto it = listeners_.find(app_id);
  if (it == listeners_.end()) return 0;
  size_t open = 0;
  for (const auto& l : it->second) open += l->closed ? 0 : 1;
  return open;
}

size_t Relay::slots_in_use_locked(Listener& listener) {
  Clock::time_point now = Clock::now();
  while (!listener.cancelled_until.empty() && listener.cancelled_until.front() <= now) {
    listener.cancelled_until.pop_front();
  }
  return listener.waiting + listener.cancelled_until.size();
}

std::shared_ptr<Relay::Pending> Relay::admit_locked(const std::string& app_id,
                                                    const std::string& request_id,
                                                    bool& no_listener) {
  std::shared_ptr<Listener> listener = newest_listener_locked(app_id);
  if (!listener) {
    no_listener = true;
    return nullptr;
  }
  if (slots_in_use_locked(*listener) >= limits_.max_in_flight_per_listener ||
      pending_.size() >= limits_.max_waiting) {
    return nullptr;
  }
  auto pending = std::make_shared<Pending>();
  pending->request_id = request_id;
  pending->app_id = app_id;
  pending->listener = std::move(listener);
  ++pending->listener->waiting;
  pending_[request_id] = pending;
  return pending;
}

void Relay::serve_queue_locked(std::vector<Handoff>* handoffs, bool batched) {
  // Once an app's listener has no free slot, its later waiters needn't be asked: a long queue
  // is walked on every freed slot.
  std::vector<const std::string*> full;
  for (Waiter* waiter : queue_) {
    if (waiter->admitted || waiter->no_listener) continue;
    if (std::ranges::any_of(full, [&](const std::string* app) { return *app == waiter->app_id; })) {
      continue;
    }
    waiter->admitted = admit_locked(waiter->app_id, waiter->request_id, waiter->no_listener);
    if (waiter->async != nullptr && (waiter->admitted || waiter->no_listener)) {
      waiter->handed_off = true;
      if (waiter->admitted) {
        start_queued_locked(*waiter->async, waiter->admitted, batched);
      } else {
        std::exchange(waiter->async->done, nullptr)(RelayOutcome::kNoListener, {});
      }
    } else if (waiter->admitted && handoffs != nullptr &&
        waiter->request.body.size() <= kHandoffBodyLimit) {
      Pending& pending = *waiter->admitted;
      waiter->handed_off = true;
      pending.queued_wake = &waiter->wake;
      pending.event_pending = true;
      handoffs->push_back(
          Handoff{waiter->admitted, request_event(waiter->app_id, waiter->request,
                                                  pending.listener->id, waiter->request_id)});
    } else if (waiter->admitted || waiter->no_listener) {
      waiter->wake.notify_one();
    } else {
      full.push_back(&waiter->app_id);
    }
  }
  // A request handed over no longer waits for a slot, though its thread sleeps on: it must not
  // count against the queue's bound (a newcomer would be told "busy" for nothing).
  std::erase_if(queue_, [](const Waiter* waiter) { return waiter->handed_off; });
  std::erase_if(queued_async_, [](const auto& entry) { return entry.second->waiter.handed_off; });
}

void Relay::start_queued_locked(QueuedAsync& queued, const std::shared_ptr<Pending>& admitted,
                                bool batched) {
  Pending& pending = *admitted;
  pending.done = std::move(queued.done);
  pending.reply_deadline = Clock::now() + limits_.reply_timeout;
  Listener& listener = *pending.listener;
  std::string event = request_event(queued.app_id, queued.request, listener.id, queued.request_id);
  if (batched) return batch_locked(admitted, std::move(event));
  // Only tried: the write lock is taken before the relay's, never after it.
  std::unique_lock writes(listener.write_mutex, std::try_to_lock);
  if (writes.owns_lock() && listener.writer) {
    DirectWrite written = listener.writer(event, false);
    if (written == DirectWrite::kBroken) listener.writer = nullptr;
    if (written != DirectWrite::kNotNow) return;
  }
  if (listener.closed) return;
  listener.events.push_back(std::move(event));
  listener.wake.notify_one();
}

void Relay::release_slot_locked(Pending& pending) {
  if (!pending.holds_slot) return;
  pending.holds_slot = false;
  --pending.listener->waiting;
}

void Relay::cancel_locked(Pending& pending) {
  Listener& listener = *pending.listener;
  if (pending.holds_slot) {
    pending.holds_slot = false;
    --listener.waiting;
    listener.cancelled_until.push_back(Clock::now() + limits_.cancelled_grace);
  }
  // A cancel never overtakes its request's event.
  if (pending.event_pending) {
    pending.cancel_after_event = true;
    return;
  }
  queue_cancel_locked(pending);
}

void Relay::queue_cancel_locked(Pending& pending) {
  Listener& listener = *pending.listener;
  if (listener.closed) return;
  std::string cancel = "event: cancel\ndata: {\"appId\":";
  append_json_string(cancel, listener.app_id);
  cancel += ",\"listenerId\":";
  append_json_string(cancel, listener.id);
  cancel += ",\"requestId\":";
  append_json_string(cancel, pending.request_id);
  cancel += "}\n\n";
  listener.events.push_back(std::move(cancel));
  listener.wake.notify_one();
}

RelayOutcome Relay::relay(const std::string& app_id, const RelayRequest& request,
                          const std::function<bool()>& client_gone, RelayReply& reply) {
  const std::string request_id = "req-" + random_hex(16);
  std::unique_lock lock(mutex_);
  // Slots whose cancel grace ran out go to the queue first: a newcomer doesn't jump it.
  serve_queue_locked();
  bool no_listener = false;
  std::shared_ptr<Pending> pending = admit_locked(app_id, request_id, no_listener);
  if (no_listener) return RelayOutcome::kNoListener;
  bool handed_off = false;
  if (!pending) {
    if (queue_.size() >= limits_.max_queued) return RelayOutcome::kBusy;
    Waiter waiter{app_id, request_id, request, {}, nullptr, false, false, nullptr};
    queue_.push_back(&waiter);
    const Clock::time_point queue_deadline = Clock::now() + limits_.queue_wait;
    bool gone = false;
    while (!waiter.admitted && !waiter.no_listener) {
      Clock::time_point now = Clock::now();
      if (now >= queue_deadline) break;
      // A slot is handed over with a wake-up; the slice is for a client that left, and for
      // cancelled requests' slots that come free when their grace ends, which nothing signals.
      waiter.wake.wait_until(lock, std::min(queue_deadline, now + kQueueSlice));
      if (waiter.admitted || waiter.no_listener) break;
      serve_queue_locked();
      if (waiter.admitted || waiter.no_listener) break;
      lock.unlock();
      gone = client_gone();
      lock.lock();
      if (gone) break;
    }
    std::erase(queue_, &waiter);
    pending = std::move(waiter.admitted);
    // From here on the request waits on its own condition variable.
    if (pending) pending->queued_wake = nullptr;
    handed_off = waiter.handed_off;
    // A request whose event is (being) written goes on to wait for its reply, where a client
    // that has left is noticed again and the listener told of the cancel.
    if (gone && !handed_off) {
      if (pending) {
        // Admitted while the client was leaving: the slot was never used.
        pending_.erase(request_id);
        release_slot_locked(*pending);
        serve_queue_locked();
      }
      return RelayOutcome::kClientGone;
    }
    if (waiter.no_listener) return RelayOutcome::kNoListener;
    if (!pending) return RelayOutcome::kBusy;
  }

  // The event is made and sent outside the lock; the listener's ID never changes.
  if (!handed_off) {
    std::shared_ptr<Listener> listener = pending->listener;
    lock.unlock();
    std::string event = request_event(app_id, request, listener->id, request_id);
    send_event(lock, *listener, std::move(event));
  }

  Clock::time_point deadline = Clock::now() + limits_.reply_timeout;
  RelayOutcome outcome = RelayOutcome::kTimedOut;
  while (true) {
    pending->wake.wait_for(lock, std::chrono::milliseconds(50),
                           [&] { return pending->replied || pending->listener_lost; });
    if (pending->replied) {
      outcome = RelayOutcome::kReplied;
      reply = std::move(pending->reply);
      break;
    }
    if (pending->listener_lost) {
      outcome = RelayOutcome::kListenerLost;
      break;
    }
    if (Clock::now() >= deadline) {
      outcome = RelayOutcome::kTimedOut;
      cancel_locked(*pending);
      break;
    }
    lock.unlock();
    bool gone = client_gone();
    lock.lock();
    if (gone && !pending->replied && !pending->listener_lost) {
      outcome = RelayOutcome::kClientGone;
      cancel_locked(*pending);
      break;
    }
  }
  release_slot_locked(*pending);
  pending_.erase(request_id);
  serve_queue_locked();  // a request waiting on the gateway-wide bound may go now
  return outcome;
}

void Relay::lose_locked(Pending& pending, std::vector<RelayDone>& lost) {
  pending.listener_lost = true;
  release_slot_locked(pending);
  if (pending.done) {
    lost.push_back(settle_locked(pending));
  } else {
    pending.wake.notify_one();
    pending.wake_locked();
  }
}

RelayDone Relay::settle_locked(Pending& pending) {
  release_slot_locked(pending);
  RelayDone done = std::move(pending.done);
  pending.done = nullptr;
  pending_.erase(pending.request_id);  // last: it may hold the last reference to `pending`
  return done;
}

std::optional<AsyncRelay> Relay::relay_async(const std::string& app_id,
                                             const RelayRequest& request, RelayDone done,
                                             bool batched) {
  std::string request_id = "req-" + random_hex(16);
  std::unique_lock lock(mutex_);
  // Slots whose cancel grace ran out go to the queue first: a newcomer doesn't jump it.
  serve_queue_locked(nullptr, batched);
  bool no_listener = false;
  std::shared_ptr<Pending> pending = admit_locked(app_id, request_id, no_listener);
  if (no_listener) return std::nullopt;
  Clock::time_point now = Clock::now();
  if (!pending) {
    if (queue_.size() >= limits_.max_queued) return std::nullopt;
    auto queued = std::make_unique<QueuedAsync>(app_id, request_id, request, std::move(done),
                                                now + limits_.queue_wait);
    queue_.push_back(&queued->waiter);
    queued_async_.emplace(request_id, std::move(queued));
    // Looked at again after a slice: a slot freed when a cancel's grace ends signals nothing.
    return AsyncRelay{request_id, std::min(now + kQueueSlice, now + limits_.queue_wait)};
  }
  pending->done = std::move(done);
  pending->reply_deadline = now + limits_.reply_timeout;
  // Until its event is out, a cancel waits for it (see cancel_locked).
  if (batched) pending->event_pending = true;
  std::shared_ptr<Listener> listener = pending->listener;
  lock.unlock();
  std::string event = request_event(app_id, request, listener->id, request_id);
  if (!batched) {
    send_event(lock, *listener, std::move(event), false);
    return AsyncRelay{request_id, now + limits_.reply_timeout};
  }
  lock.lock();
  batch_locked(std::move(pending), std::move(event));
  return AsyncRelay{request_id, now + limits_.reply_timeout};
}

void Relay::batch_locked(std::shared_ptr<Pending> pending, std::string event) {
  pending->event_pending = true;
  const std::shared_ptr<Listener>& listener = pending->listener;
  auto batch = std::ranges::find(batches_, listener, &Batch::listener);
  if (batch == batches_.end()) batch = batches_.insert(batches_.end(), Batch{listener, {}, {}});
  batch->events.push_back(std::move(event));
  batch->pending.push_back(std::move(pending));
  has_batches_.store(true, std::memory_order_relaxed);
}

std::optional<Clock::time_point> Relay::deadline_passed(const std::string& request_id) {
  std::lock_guard lock(mutex_);
  serve_queue_locked();
  Clock::time_point now = Clock::now();
  if (auto queued = queued_async_.find(request_id); queued != queued_async_.end()) {
    QueuedAsync& waiting = *queued->second;
    if (now < waiting.queue_deadline) return std::min(waiting.queue_deadline, now + kQueueSlice);
    std::erase(queue_, &waiting.waiter);
    RelayDone done = std::move(waiting.done);
    queued_async_.erase(queued);
    done(RelayOutcome::kBusy, {});
    return std::nullopt;
  }
  auto it = pending_.find(request_id);
  if (it == pending_.end() || !it->second->done) return std::nullopt;
  std::shared_ptr<Pending> pending = it->second;
  if (now < pending->reply_deadline) return pending->reply_deadline;
  cancel_locked(*pending);
  RelayDone done = settle_locked(*pending);
  serve_queue_locked();  // a request waiting on the gateway-wide bound may go now
  done(RelayOutcome::kTimedOut, {});
  return std::nullopt;
}

void Relay::client_gone(const std::string& request_id) {
  std::lock_guard lock(mutex_);
  if (auto queued = queued_async_.find(request_id); queued != queued_async_.end()) {
    std::erase(queue_, &queued->second->waiter);
    queued_async_.erase(queued);
    return;
  }
  auto it = pending_.find(request_id);
  if (it == pending_.end() || !it->second->done) return;
  std::shared_ptr<Pending> pending = it->second;
  cancel_locked(*pending);
  settle_locked(*pending);
  serve_queue_locked();
}

void Relay::send_event(std::unique_lock<std::mutex>& lock, Listener& listener,
                       std::string event, bool wait) {
  bool queue = true;
  {
    std::unique_lock writes(listener.write_mutex, std::defer_lock);
    // The stream's thread holds this lock while it writes, possibly waiting for room.
    if (wait) {
      writes.lock();
    } else {
      (void)writes.try_lock();
    }
    if (writes.owns_lock() && listener.writer) {
      DirectWrite written = listener.writer(event, wait);
      // A failed write broke the stream; its end fails this request as listener lost.
      if (written == DirectWrite::kBroken) listener.writer = nullptr;
      queue = written == DirectWrite::kNotNow;
    }
  }
  lock.lock();
  if (queue && !listener.closed) {
    listener.events.push_back(std::move(event));
    // Woken without the lock held, the stream thread doesn't wake only to wait for it.
    lock.unlock();
    listener.wake.notify_one();
    lock.lock();
  }
}

void Relay::flush_batched() {
  // Most turns of the caller's loop relay nothing: the lock isn't taken only to see that.
  if (!has_batches_.load(std::memory_order_relaxed)) return;
  std::vector<Batch> batches;
  {
    std::lock_guard lock(mutex_);
    batches.swap(batches_);
    has_batches_.store(false, std::memory_order_relaxed);
  }
  for (Batch& batch : batches) write_batch(batch);
}

void Relay::write_batch(Batch& batch) {
  Listener& listener = *batch.listener;
  bool queue = true;
  {
    // Only tried, as relay_async's own write: a stream whose thread is writing gets these
    // through that thread.
    std::unique_lock writes(listener.write_mutex, std::try_to_lock);
    if (writes.owns_lock() && listener.writer) {
      std::string joined;
      for (const std::string& event : batch.events) joined += event;
      DirectWrite written = listener.writer(joined, false);
      // A failed write broke the stream; its end fails these requests as listener lost.
      if (written == DirectWrite::kBroken) listener.writer = nullptr;
      queue = written == DirectWrite::kNotNow;
    }
  }
  std::unique_lock lock(mutex_);
  // One by one: the stream's thread counts events when a fault is injected.
  queue = queue && !listener.closed;
  if (queue) {
    for (std::string& event : batch.events) listener.events.push_back(std::move(event));
  }
  for (const std::shared_ptr<Pending>& pending : batch.pending) {
    pending->event_pending = false;
    if (pending->cancel_after_event) queue_cancel_locked(*pending);
  }
  lock.unlock();
  // Woken without the lock held, the stream thread doesn't wake only to wait for it.
  if (queue) listener.wake.notify_one();
}

void Relay::write_handoffs(std::vector<Handoff>& handoffs) {
  std::unique_lock lock(mutex_, std::defer_lock);
  for (Handoff& handoff : handoffs) {
    Pending& pending = *handoff.pending;
    send_event(lock, *pending.listener, std::move(handoff.event));
    pending.event_pending = false;
    if (pending.cancel_after_event) queue_cancel_locked(pending);
    lock.unlock();
  }
}

bool Relay::deliver_reply(const std::string& app_id, const std::string& request_id,
                          const std::string& listener_id, RelayReply reply,
                          std::function<void()>* follow_up, bool batched) {
  std::shared_ptr<Pending> pending;
  std::vector<Handoff> handoffs;
  RelayDone done;
  {
    std::lock_guard lock(mutex_);
    auto it = pending_.find(request_id);
    if (it == pending_.end()) return false;
    pending = it->second;
    if (pending->app_id != app_id || pending->listener->id != listener_id || pending->replied ||
        pending->listener_lost) {
      return false;
    }
    pending->replied = true;
    if (pending->done) {
      done = settle_locked(*pending);
    } else {
      pending->reply = std::move(reply);
      pending->wake_locked();
    }
    // The listener is done with it (it forgets a request before replying), so its slot goes to
    // the next request now rather than once the waiting thread has woken; this thread writes
    // that request's event.
    release_slot_locked(*pending);
    serve_queue_locked(follow_up != nullptr ? &handoffs : nullptr, batched);
  }
  if (done) {
    done(RelayOutcome::kReplied, std::move(reply));
  } else {
    // Woken without the lock held, the waiting thread doesn't wake only to wait for it.
    pending->wake.notify_one();
  }
  if (!handoffs.empty()) {
    *follow_up = [this, handoffs = std::move(handoffs)]() mutable { write_handoffs(handoffs); };
  }
  return true;
}

void Relay::end_all_streams() {
  std::vector<RelayDone> lost;
  std::unique_lock lock(mutex_);
  for (auto& [app, list] : listeners_) {
    for (auto& listener : list) {
      listener->closed = true;
      listener->wake.notify_all();
    }
  }
  std::vector<std::shared_ptr<Pending>> unanswered;
  for (auto& [id, pending] : pending_) {
    if (!pending->replied) unanswered.push_back(pending);
  }
  for (auto& pending : unanswered) lose_locked(*pending, lost);
  serve_queue_locked();
  lock.unlock();
  for (RelayDone& done : lost) done(RelayOutcome::kListenerLost, {});
}

}  // namespace keplux::devgw
