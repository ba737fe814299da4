#include "origin/relay.h"

#include <pthread.h>
#include <sched.h>

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app_details.h"
#include "app/app_trust.h"
#include "http/client.h"
#include "origin/event_stream.h"
#include "origin/folder_serving.h"
#include "origin/loopback_http.h"
#include "origin/proxy.h"
#include "origin/relay_event.h"
#include "origin/routes.h"
#include "origin/routes_cache.h"
#include "origin/screening.h"
#include "origin/stop_signal.h"
#include "platform/base64.h"
#include "platform/json_text.h"
#include "platform/sha256.h"
#include "platform/utf8.h"
#include "platform/wake_flag.h"
#include "store/private_lock.h"

namespace keplux {
namespace {

using namespace std::chrono_literals;

constexpr auto kShortCallTimeout = 8s;
constexpr auto kReconnectPause = 2s;
constexpr std::size_t kReplyAnswerDrainLimit = 65536;
// How long an idle worker waits for its next job before it reads the answer to its last reply.
constexpr auto kReplyAnswerIdleWait = 50ms;

constexpr std::string_view kUnavailableNotice = "Origin connection unavailable; retrying shortly.\n";
constexpr std::string_view kDisconnectedNotice = "Origin disconnected; reconnecting shortly.\n";
constexpr std::string_view kReplyRefusedNotice =
    "An Origin reply wasn't accepted; it wasn't retried.\n";

// The tree of a `ready` event, which comes once per connection and whose `canonicalUrl` is
// printed as the value it is, whatever its type. Other events are read with read_relay_event,
// which takes exactly the same texts.
std::optional<nlohmann::json> parse_event_json(std::string_view text) {
  // The depth is checked in a scan of the text before the parse: a parser callback would be
  // called through std::function for every token.
  if (json_text_refused(text, kMaxRelayEventDepth)) return std::nullopt;
  try {
    nlohmann::json value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded()) return std::nullopt;
    return value;
  } catch (...) {
    return std::nullopt;
  }
}

const std::string* string_member(const nlohmann::json& object, const char* name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

bool member_equals(const nlohmann::json& object, const char* name, std::string_view expected) {
  const std::string* value = string_member(object, name);
  return value != nullptr && *value == expected;
}

bool printable(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto c = next_code_point(text, pos);
    if (!c || is_control_code_point(*c)) return false;
  }
  return true;
}

bool visible_ascii(std::string_view text) {
  for (char c : text) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

// The requests one connection has in flight, each with the flag that drops its reply.
struct InFlight {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<std::atomic<bool>>> flags;

  void cancel_all() {
    std::lock_guard lock(mutex);
    for (auto& [id, flag] : flags) flag->exchange(true);
  }
  void remove(const std::string& id) {
    std::lock_guard lock(mutex);
    flags.erase(id);
  }
};

// Everything one worker needs for one request. What stays the same for the whole run (the app,
// the client, the authorization) is the relay's, which outlives its workers; the routes are
// shared with the relay's cache.
struct Job {
  std::shared_ptr<const std::vector<Route>> routes;
  RelayEvent event;
  const StoredApp* app;
  const Client* client;
  const Header* authorization;
  std::string reply_url;
  std::string listener_id;
  std::string request_id;
  std::shared_ptr<std::atomic<bool>> cancelled;
  std::shared_ptr<InFlight> table;
};

OriginResponse answer(const Job& job, LoopbackConnections& connections) {
  auto screened = screen_request(job.event, *job.routes);
  if (!screened) return std::move(screened.error());
  const Route& route = *screened->route;
  if (const auto* folder = std::get_if<Folder>(&route.target)) {
    return serve_folder(*folder, screened->method, screened->path, screened->remainder);
  }
  return proxy_request(ProxyInput{std::get<Http>(route.target), screened->method,
                                  screened->remainder, screened->query, job.event, *job.app},
                       connections);
}

// Reads the answer to the worker's last reply and says so when the gateway didn't take it. Only
// the status counts. The body is read all the same (a short one, as the gateway's answers
// are): a transfer stopped after the head leaves a connection that can't be reused.
void read_reply_answer(Channel& replies, Console& console) {
  int status = 0;
  std::size_t drained = 0;
  ResponseSink sink;
  sink.on_head = [&](const ResponseHead& head) {
    status = head.status;
    return true;
  };
  sink.on_body = [&](std::string_view bytes) {
    drained += bytes.size();
    return drained <= kReplyAnswerDrainLimit;
  };
  (void)replies.finish(sink);
  if (status != 202 && status != 409) console.err(kReplyRefusedNotice);
}

// Posts the reply and leaves its answer on the channel: it is read when the channel is next
// needed or the worker has nothing else to do, not by sleeping here until it comes.
void run_job(const Job& job, Console& console, LoopbackConnections& connections,
             std::optional<Channel>& replies) {
  OriginResponse response = answer(job, connections);
  const bool cancelled = job.cancelled->load();
  // The request leaves the table before its reply is posted, not after. The gateway sends the
  // next request as soon as it has this reply, and can't see when this thread gets round to
  // tidying up; on a busy machine a handful of finished workers waiting for the processor
  // would otherwise count towards the limit and end the run with "too many in flight".
  job.table->remove(job.request_id);
  if (!cancelled) {
    Request post;
    post.method = "POST";
    post.url = job.reply_url;
    post.headers = {*job.authorization, {"Content-Type", "application/json"}};
    post.body = reply_document(response, job.listener_id);
    // Replies are many and small: the worker's own kept-alive connection saves a connection
    // set-up (and with https a TLS handshake) and a libcurl transfer on each. A reply is still
    // sent at most once; one that meets a connection the gateway has just closed is reported
    // like any reply that wasn't accepted.
    post.may_reuse_connection = true;
    if (!replies) replies.emplace(*job.client);
    if (replies->pending()) read_reply_answer(*replies, console);
    replies->send(post);
  }
}

// The worker threads: started as requests need them, at most kMaxInFlight, each taking the
// next job when it is done with one, all joined at the end. A thread per request would cost a
// thread's creation and teardown (stack mappings included) on every relayed request.
//
// A new job goes straight to the worker that became idle last (its stack and caches are the
// warmest), which is woken on its own flag: one wake-up per job, and the woken worker never
// has to wait for a lock the stream's thread still holds. Only when every worker is busy does
// the job wait in the queue for the first one to finish.
class Workers {
 public:
  explicit Workers(Console& console) : console_(console) {}
  ~Workers() { join_all(); }

  Result<void> start(Job job) {
    Slot* idle = nullptr;
    {
      std::lock_guard lock(mutex_);
      if (!idle_.empty()) {
        idle = idle_.back();
        idle_.pop_back();
        idle->in_idle = false;
        idle->job = std::move(job);
      } else {
        jobs_.push_back(std::move(job));
        if (threads_.size() < kMaxInFlight) {
          try {
            threads_.emplace_back([this] { work(); });
          } catch (...) {
            // The threads there are will get to it; with none, nothing would.
            if (threads_.empty()) {
              jobs_.pop_back();
              return fail("Origin worker state failed");
            }
          }
        }
      }
    }
    if (idle != nullptr) idle->wake.raise();  // without the lock: the worker needn't wait for it
    return {};
  }

  // Runs every job already given, then joins the threads.
  void join_all() {
    {
      // Raised under the lock: a worker whose wait has just timed out could otherwise see
      // `closing_`, end, and take its flag with it before the raise.
      std::lock_guard lock(mutex_);
      closing_ = true;
      for (Slot* slot : idle_) {
        slot->in_idle = false;
        slot->wake.raise();
      }
      idle_.clear();
    }
    for (auto& thread : threads_) thread.join();
    threads_.clear();
  }

 private:
  // A worker's mailbox: the job handed to it while it was idle, and the flag it sleeps on.
  struct Slot {
    WakeFlag wake;
    std::optional<Job> job;  // under mutex_
    bool in_idle = false;    // under mutex_: listed in idle_
  };

  void work() {
    StopSignals::block_in_this_thread();
    // A worker woken with a job doesn't take the processor from the stream's thread, which
    // goes on handing out the other requests of the same read and then sleeps; the worker
    // runs then (or at once on an idle processor). Ordinary wake-ups would switch back and
    // forth for every request. Best effort: where the system refuses, nothing changes.
    const sched_param batch{};
    (void)pthread_setschedparam(pthread_self(), SCHED_BATCH, &batch);
    // This worker's backend connections and its connection for replies, kept open from one
    // request to the next.
    LoopbackConnections connections(kShortCallTimeout);
    std::optional<Channel> replies;
    Slot self;
    std::unique_lock lock(mutex_);
    while (true) {
      std::optional<Job> job = std::exchange(self.job, std::nullopt);
      if (!job && !self.in_idle && !jobs_.empty()) {
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      if (job) {
        lock.unlock();
        run_job(*job, console_, connections, replies);
        job.reset();
        lock.lock();
        continue;
      }
      if (!self.in_idle) {
        if (closing_) {
          // Nothing left: the last reply's answer is read before the worker ends, so that no
          // notice is lost.
          lock.unlock();
          if (replies && replies->pending()) read_reply_answer(*replies, console_);
          return;
        }
        idle_.push_back(&self);
        self.in_idle = true;
      }
      const bool answer_unread = replies && replies->pending();
      lock.unlock();
      // Under load the next job comes soon, and the last reply's answer is read when that
      // job's reply goes out. Without one the answer is read after a short wait, so that a
      // refused reply is still reported promptly while the run is idle.
      const bool woken = self.wake.wait(answer_unread ? std::optional<std::chrono::nanoseconds>(
                                                            kReplyAnswerIdleWait)
                                                      : std::nullopt);
      lock.lock();
      if (!woken && self.in_idle && !self.job) {
        std::erase(idle_, &self);
        self.in_idle = false;
        lock.unlock();
        read_reply_answer(*replies, console_);
        lock.lock();
      }
      // A raise can outlive the job it brought (the wait had timed out just before it): the
      // flag is then up with nothing to do, and the loop simply waits again while still idle.
    }
  }

  Console& console_;
  std::mutex mutex_;
  std::deque<Job> jobs_;     // waiting for a worker: every worker was busy
  std::vector<Slot*> idle_;  // waiting for a job, the last one idle at the back
  bool closing_ = false;
  std::vector<std::thread> threads_;  // only the main thread touches it
};

class Relay {
 public:
  Relay(const StoredApp& app, const StoragePaths& paths, bool json, Console& console,
        Client short_calls, Client stream, Header authorization, const StopSignals& stop)
      : app_(app), json_(json), console_(console), short_calls_(std::move(short_calls)),
        stream_(std::move(stream)), authorization_(std::move(authorization)), stop_(stop),
        base_(origin_endpoint_base(app.control)), routes_(paths, app), workers_(console) {}

  // Connects again and again; returns a fatal message, or nothing once asked to stop.
  std::optional<std::string> run() {
    while (!stop_.stopped()) {
      auto ended = connect_once();
      if (stop_.stopped()) break;
      if (ended.fatal) return ended.fatal;
      console_.err(ended.reached ? kDisconnectedNotice : kUnavailableNotice);
      pause();
    }
    return std::nullopt;
  }

  void finish() { workers_.join_all(); }

 private:
  struct Ended {
    bool reached = false;              // the stream was open (a head arrived)
    std::optional<std::string> fatal;  // ends the command
  };

  // Per connection.
  struct Connection {
    std::shared_ptr<InFlight> table = std::make_shared<InFlight>();
    std::optional<std::string> listener_id;
    EventStreamParser parser;
  };

  void pause() {
    const auto until = std::chrono::steady_clock::now() + kReconnectPause;
    while (!stop_.stopped() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(20ms);
    }
  }

  Ended connect_once() {
    Request request;
    request.url = base_ + "origin10/events";
    request.headers = {authorization_, {"Accept", "text/event-stream"}};
    request.cancel = &stop_.flag();

    Connection connection;
    std::optional<std::string> failure;
    ResponseSink sink;
    sink.on_head = [&](const ResponseHead& head) {
      if (head.status != 200) {
        failure = "Origin connection returned HTTP " + std::to_string(head.status);
        return false;
      }
      const std::string* type = find_header(head.headers, "content-type");
      if (type == nullptr || !visible_ascii(*type) || !type->starts_with("text/event-stream")) {
        failure = "The Origin endpoint didn't return an event stream";
        return false;
      }
      return true;
    };
    sink.on_body = [&](std::string_view bytes) {
      auto fed = connection.parser.feed(
          bytes, [&](const StreamEvent& event) { return handle(connection, event); });
      if (!fed) failure = std::move(fed.error());
      return fed.has_value();
    };
    auto exchanged = stream_.exchange(request, sink);
    connection.table->cancel_all();

    Ended ended;
    if (!exchanged) {
      ended.reached = exchanged.error().head_received;
      return ended;  // a read error is an interruption: reconnect
    }
    ended.reached = exchanged->head_received;
    if (failure && failure->find("interrupted") == std::string::npos) ended.fatal = failure;
    return ended;
  }

  Result<void> handle(Connection& connection, const StreamEvent& event) {
    if (event.name == "ready") {
      std::optional<nlohmann::json> data = parse_event_json(event.data);
      if (!data) return fail("Invalid Origin event JSON");
      return handle_ready(connection, *data);
    }
    std::optional<RelayEvent> data = read_relay_event(event.data);
    if (!data) return fail("Invalid Origin event JSON");
    if (event.name == "request") return handle_request(connection, std::move(*data));
    if (event.name == "cancel") {
      if (data->request_id) {
        std::lock_guard lock(connection.table->mutex);
        auto it = connection.table->flags.find(*data->request_id);
        if (it != connection.table->flags.end()) it->second->exchange(true);
      }
    }
    return {};
  }

  Result<void> handle_ready(Connection& connection, const nlohmann::json& data) {
    if (!member_equals(data, "appId", app_.app_id) ||
        !member_equals(data, "version", "origin10.ready.v1")) {
      return fail("Origin ready event doesn't match this app");
    }
    const std::string* listener = string_member(data, "listenerId");
    if (listener == nullptr || !is_valid_rule_id(*listener)) {
      return fail("Invalid Origin listener ID");
    }
    connection.listener_id = *listener;
    auto canonical = data.find("canonicalUrl");
    if (json_) {
      nlohmann::json line = {{"appId", app_.app_id},
                             {"canonicalUrl", canonical == data.end() ? nullptr : *canonical},
                             {"event", "ready"}};
      console_.out(line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
    } else {
      // The address comes from the gateway; it is shown only when it is plain text.
      const std::string* url = string_member(data, "canonicalUrl");
      console_.out(url != nullptr && printable(*url)
                       ? "Connected.\n\n" + *url +
                             "\n\nServing local routes while this command runs. Ctrl-C to stop.\n"
                       : std::string("Connected.\n\nServing local routes while this command "
                                     "runs. Ctrl-C to stop.\n"));
    }
    return {};
  }

  Result<void> handle_request(Connection& connection, RelayEvent data) {
    if (!connection.listener_id) return fail("Origin sent a request before it was ready");
    if (data.app_id != app_.app_id || data.listener_id != *connection.listener_id ||
        data.version != "origin10.request.v1") {
      return fail("Origin request doesn't match this app/listener");
    }
    auto routes = routes_.load();
    if (!routes) return fail(routes.error());
    if (!data.request_id || !is_valid_rule_id(*data.request_id)) {
      return fail("Invalid Origin request ID");
    }
    const std::string request_id = *data.request_id;

    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    {
      std::lock_guard lock(connection.table->mutex);
      if (connection.table->flags.contains(request_id)) return {};
      if (connection.table->flags.size() >= kMaxInFlight) {
        return fail("Too many in-flight Origin requests");
      }
      connection.table->flags.emplace(request_id, cancelled);
    }
    Job job{std::move(*routes),
            std::move(data),
            &app_,
            &short_calls_,
            &authorization_,
            base_ + "origin10/requests/" + request_id + "/reply",
            *connection.listener_id,
            request_id,
            cancelled,
            connection.table};
    auto started = workers_.start(std::move(job));
    if (!started) connection.table->remove(request_id);
    return started;
  }

  const StoredApp& app_;
  bool json_;
  Console& console_;
  Client short_calls_;
  Client stream_;
  Header authorization_;
  const StopSignals& stop_;
  std::string base_;
  RoutesCache routes_;  // the main thread's only
  Workers workers_;  // last: its threads use the members above, and are joined first
};

}  // namespace

std::string origin_endpoint_base(std::string_view control) {
  while (control.ends_with("app11")) control.remove_suffix(5);
  return std::string(control);
}

std::string reply_document(const OriginResponse& response, std::string_view listener_id) {
  std::string out = "{\"bodyBase64\":\"";
  out += base64_encode(response.body);
  out += "\",\"headers\":[";
  for (std::size_t i = 0; i < response.headers.size(); ++i) {
    if (i > 0) out += ',';
    out += '[';
    append_json_string(out, response.headers[i].name);
    out += ',';
    append_json_string(out, response.headers[i].value);
    out += ']';
  }
  out += "],\"listenerId\":";
  append_json_string(out, listener_id);
  out += ",\"status\":";
  out += std::to_string(response.status);
  out += '}';
  return out;
}

Result<void> run_origin(const StoredApp& app, const StoragePaths& paths, bool json,
                        Console& console) {
  auto routes = load_routes(paths, app);
  if (!routes) return fail(routes.error());
  if (routes->empty()) return fail("Add an Origin folder or HTTP route first");

  // One relay per app on this machine: the gateway would hand requests to either at random.
  auto lock = lock_named(paths, "origin-run-" + sha256_hex(selection_key(app)));
  if (!lock) return fail(lock.error());

  auto short_calls = build_client(std::chrono::nanoseconds(kShortCallTimeout));
  if (!short_calls) return fail(short_calls.error());
  auto summary = fetch_app_details(app, DetailsVariant::kInspect, &*short_calls);
  if (!summary) return fail(summary.error());
  if (summary->state != "active") {
    return fail("The selected app isn't active; renew it before serving");
  }
  auto stream = build_client(std::nullopt);
  if (!stream) return fail(stream.error());
  auto authorization = bearer_authorization(app);
  if (!authorization) return fail(authorization.error());

  StopSignals stop;
  Relay relay(app, paths, json, console, std::move(*short_calls), std::move(*stream),
              std::move(*authorization), stop);
  std::optional<std::string> fatal = relay.run();
  // Requests in flight finish (their replies are dropped once cancelled) before anything ends.
  relay.finish();
  if (fatal) return fail(std::move(*fatal));
  lock->release();
  stop.end_process_as_signalled();
}

}  // namespace keplux
