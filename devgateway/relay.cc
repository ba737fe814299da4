#include "relay.h"

#include <nlohmann/json.hpp>

#include "platform/base64.h"
#include "random.h"

namespace keplux::devgw {
namespace {

using Clock = std::chrono::steady_clock;

std::string sse_event(std::string_view name, const nlohmann::json& data) {
  std::string out = "event: ";
  out += name;
  out += "\ndata: ";
  out += data.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  out += "\n\n";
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
};

struct Relay::Pending {
  std::string request_id;
  std::string app_id;
  std::shared_ptr<Listener> listener;
  std::condition_variable wake;
  bool replied = false;
  bool listener_lost = false;
  RelayReply reply;
};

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
  return listener;
}

void Relay::disconnect(const std::shared_ptr<Listener>& listener) {
  std::lock_guard lock(mutex_);
  listener->closed = true;
  auto it = listeners_.find(listener->app_id);
  if (it != listeners_.end()) {
    auto& list = it->second;
    size_t before = list.size();
    std::erase(list, listener);
    listener_total_ -= before - list.size();
    if (list.empty()) listeners_.erase(it);
  }
  for (auto& [id, pending] : pending_) {
    if (pending->listener == listener && !pending->replied) {
      pending->listener_lost = true;
      pending->wake.notify_all();
    }
  }
  slot_freed_.notify_all();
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

void Relay::cancel_locked(Listener& listener, const std::string& request_id) {
  --listener.waiting;
  listener.cancelled_until.push_back(Clock::now() + limits_.cancelled_grace);
  if (listener.closed) return;
  nlohmann::json cancel = {
      {"appId", listener.app_id}, {"listenerId", listener.id}, {"requestId", request_id}};
  listener.events.push_back(sse_event("cancel", cancel));
  listener.wake.notify_all();
}

RelayOutcome Relay::relay(const std::string& app_id, const RelayRequest& request,
                          const std::function<bool()>& client_gone, RelayReply& reply) {
  std::unique_lock lock(mutex_);
  std::shared_ptr<Listener> listener;
  const Clock::time_point queue_deadline = Clock::now() + limits_.queue_wait;
  bool queued = false;
  // Leaves the queue on every way out of the loop below.
  auto leave_queue = [&] {
    if (queued) --queued_;
    queued = false;
  };
  while (true) {
    listener = newest_listener_locked(app_id);
    if (!listener) {
      leave_queue();
      return RelayOutcome::kNoListener;
    }
    if (slots_in_use_locked(*listener) < limits_.max_in_flight_per_listener &&
        pending_.size() < limits_.max_waiting) {
      leave_queue();
      break;
    }
    if (!queued) {
      if (queued_ >= limits_.max_queued) return RelayOutcome::kBusy;
      ++queued_;
      queued = true;
    }
    if (Clock::now() >= queue_deadline) {
      leave_queue();
      return RelayOutcome::kBusy;
    }
    // Cancelled requests free their slots when their grace ends, which nothing signals.
    slot_freed_.wait_for(lock, std::chrono::milliseconds(50));
    lock.unlock();
    const bool gone = client_gone();
    lock.lock();
    if (gone) {
      leave_queue();
      return RelayOutcome::kClientGone;
    }
  }

  auto pending = std::make_shared<Pending>();
  pending->request_id = "req-";
  pending->request_id += random_hex(16);
  pending->app_id = app_id;
  pending->listener = listener;
  pending_[pending->request_id] = pending;
  ++listener->waiting;

  nlohmann::json headers = nlohmann::json::array();
  for (const auto& [name, value] : request.headers) headers.push_back({name, value});
  nlohmann::json event = {{"appId", app_id},
                          {"bodyBase64", base64_encode(request.body)},
                          {"headers", headers},
                          {"listenerId", listener->id},
                          {"method", request.method},
                          {"requestId", pending->request_id},
                          {"url", request.url},
                          {"version", "origin10.request.v1"}};
  listener->events.push_back(sse_event("request", event));
  listener->wake.notify_all();

  Clock::time_point deadline = Clock::now() + limits_.reply_timeout;
  RelayOutcome outcome = RelayOutcome::kTimedOut;
  while (true) {
    pending->wake.wait_for(lock, std::chrono::milliseconds(50),
                           [&] { return pending->replied || pending->listener_lost; });
    if (pending->replied) {
      outcome = RelayOutcome::kReplied;
      reply = std::move(pending->reply);
      --listener->waiting;
      slot_freed_.notify_all();
      break;
    }
    if (pending->listener_lost) {
      outcome = RelayOutcome::kListenerLost;
      --listener->waiting;
      slot_freed_.notify_all();
      break;
    }
    if (Clock::now() >= deadline) {
      outcome = RelayOutcome::kTimedOut;
      cancel_locked(*listener, pending->request_id);
      break;
    }
    lock.unlock();
    bool gone = client_gone();
    lock.lock();
    if (gone && !pending->replied && !pending->listener_lost) {
      outcome = RelayOutcome::kClientGone;
      cancel_locked(*listener, pending->request_id);
      break;
    }
  }
  pending_.erase(pending->request_id);
  return outcome;
}

bool Relay::deliver_reply(const std::string& app_id, const std::string& request_id,
                          const std::string& listener_id, RelayReply reply) {
  std::lock_guard lock(mutex_);
  auto it = pending_.find(request_id);
  if (it == pending_.end()) return false;
  Pending& pending = *it->second;
  if (pending.app_id != app_id || pending.listener->id != listener_id || pending.replied ||
      pending.listener_lost) {
    return false;
  }
  pending.reply = std::move(reply);
  pending.replied = true;
  pending.wake.notify_all();
  return true;
}

void Relay::end_all_streams() {
  std::lock_guard lock(mutex_);
  for (auto& [app, list] : listeners_) {
    for (auto& listener : list) {
      listener->closed = true;
      listener->wake.notify_all();
    }
  }
  for (auto& [id, pending] : pending_) {
    if (!pending->replied) {
      pending->listener_lost = true;
      pending->wake.notify_all();
    }
  }
}

}  // namespace keplux::devgw
