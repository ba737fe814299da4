#include "gateway.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "app_view.h"
#include "apps_api.h"
#include "connection.h"
#include "fault_api.h"
#include "file_util.h"
#include "hosting_api.h"
#include "http_reply.h"
#include "keys.h"
#include "origin_api.h"
#include "private_api.h"
#include "public_site.h"

namespace keplux::devgw {
namespace {

constexpr std::string_view kHostPrefix = "/_keplux-dev/host/";
constexpr std::string_view kFaultsPath = "/_keplux-dev/faults";

// The methods the gateway routes, every one to dispatch(), with the httplib calls that give
// each its route (and a second one for a body read as it comes). httplib refuses any other
// method itself, so the accepting thread must not relay one to an app's listener either.
struct RoutedMethod {
  using Server = httplib::Server;
  std::string_view name;
  Server& (Server::*route)(const std::string&, Server::Handler);
  Server& (Server::*route_reading)(const std::string&, Server::HandlerWithContentReader);
};
constexpr RoutedMethod kRoutedMethods[] = {
    {"GET", &httplib::Server::Get, nullptr},
    {"HEAD", nullptr, nullptr},  // httplib serves HEAD with the routes for GET
    {"OPTIONS", &httplib::Server::Options, nullptr},
    {"POST", &httplib::Server::Post, &httplib::Server::Post},
    {"PUT", &httplib::Server::Put, &httplib::Server::Put},
    {"PATCH", &httplib::Server::Patch, &httplib::Server::Patch},
    {"DELETE", &httplib::Server::Delete, &httplib::Server::Delete},
};

bool is_routed(std::string_view method) {
  return std::ranges::any_of(kRoutedMethods,
                             [&](const RoutedMethod& routed) { return routed.name == method; });
}

// Upload URLs are absolute, and the command line only sends its key to URLs on the origin it
// was given. So they are built from the Host the client used, provided that names this very
// gateway on a loopback address; anything else falls back to the address we listen on.
std::string origin_for(const Context& ctx, const httplib::Request& req,
                       const std::string& base_url) {
  std::string fallback = base_url.substr(0, base_url.size() - 1);
  if (req.get_header_value_count("Host") != 1) return fallback;
  std::string host = req.get_header_value("Host");
  std::string suffix(1, ':');
  suffix += std::to_string(ctx.port);
  if (!host.ends_with(suffix)) return fallback;
  std::string name = host.substr(0, host.size() - suffix.size());
  bool loopback = name == "localhost" || name == "[::1]";
  if (!loopback) {
    Result<ListenAddress> parsed = parse_listen_address(name + ":0");
    loopback = parsed && parsed->host.find(':') == std::string::npos;
  }
  if (!loopback) return fallback;
  std::string origin = "http://";
  origin += host;
  return origin;
}

void sleep_unless_stopping(const Context& ctx, std::chrono::milliseconds total) {
  auto deadline = std::chrono::steady_clock::now() + total;
  while (!ctx.stopping && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Sends only the first `keep` bytes of a reply whose length is announced in full, then cuts
// the connection.
void truncate_reply(httplib::Response& res, uint64_t keep) {
  auto body = std::make_shared<std::string>(std::move(res.body));
  res.body.clear();
  std::string type = res.get_header_value("Content-Type");
  res.headers.erase("Content-Type");
  size_t limit = size_t(std::min<uint64_t>(keep, body->size()));
  res.set_content_provider(body->size(), type.empty() ? "application/octet-stream" : type,
                           [body, limit](size_t offset, size_t length, httplib::DataSink& sink) {
                             if (offset >= limit) return false;
                             size_t n = std::min(length, limit - offset);
                             return sink.write(body->data() + offset, n);
                           });
  close_after_response(res);
}

// Splits "/_keplux-dev/host/HOST/rest" into HOST and "/rest".
bool split_host_path(std::string_view path, std::string_view& host, std::string_view& rest) {
  if (!path.starts_with(kHostPrefix)) return false;
  std::string_view after = path.substr(kHostPrefix.size());
  size_t slash = after.find('/');
  host = after.substr(0, slash);
  rest = slash == std::string_view::npos ? std::string_view() : after.substr(slash);
  return true;
}

// The upload ID segment of ".../uploads/ID" or ".../uploads/ID/complete"; 32 hex digits.
bool valid_upload_id(std::string_view id) {
  if (id.size() != 32) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool valid_relay_id(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// The ID in "/api/origin10/requests/ID/reply" (not yet checked); false for other paths.
bool reply_path(std::string_view rest, std::string_view& id) {
  constexpr std::string_view kReplies = "/api/origin10/requests/";
  if (!rest.starts_with(kReplies) || !rest.ends_with("/reply")) return false;
  id = rest.substr(kReplies.size(), rest.size() - kReplies.size() - 6);
  return true;
}

struct Target {
  std::string_view path;
  std::string_view query;
  bool has_query = false;
};

Target split_target(const std::string& target) {
  size_t q = target.find('?');
  Target t;
  t.path = std::string_view(target).substr(0, q);
  t.has_query = q != std::string::npos;
  if (t.has_query) t.query = std::string_view(target).substr(q + 1);
  return t;
}

void reply_internal_error(httplib::Response& res) {
  res.headers.clear();
  reply_error(res, 500, "internal_error", "The gateway failed while answering this request");
}

// The app's API: the control endpoints, hosting, Origin, then the private API.
void route_app_api(Context& ctx, Call& call, const AppRecord& app, std::string_view rest) {
  constexpr std::string_view kUploads = "/api/app11/hosting/uploads/";
  const std::string& method = call.req.method;
  if (rest == "/api/app11") {
    if (method != "GET" && method != "HEAD") return reply_method_not_allowed(call.res, "GET");
    return handle_app_details(ctx, call, app);
  }
  if (rest == "/api/app11/lifecycle") return handle_lifecycle(ctx, call, app);
  if (rest == "/api/app11/hosting") return handle_hosting(ctx, call, app);
  if (rest == "/api/app11/hosting/uploads") return handle_create_upload(ctx, call, app);
  if (rest.starts_with(kUploads)) {
    std::string_view tail = rest.substr(kUploads.size());
    bool complete = tail.ends_with("/complete");
    std::string_view id = complete ? tail.substr(0, tail.size() - 9) : tail;
    if (valid_upload_id(id)) {
      return complete ? handle_complete_upload(ctx, call, app, std::string(id))
                      : handle_upload(ctx, call, app, std::string(id));
    }
    return reply_error(call.res, 404, "upload_not_found", "There is no such upload session for this app");
  }
  if (rest == "/api/origin10/events") return handle_events(ctx, call, app);
  if (std::string_view id; reply_path(rest, id)) {
    if (valid_relay_id(id)) return handle_origin_reply(ctx, call, app, std::string(id));
    return reply_error(call.res, 409, "reply_not_expected",
                       "No request with that ID is waiting for this listener's reply");
  }
  handle_private_api(ctx, call, app, rest);
}

}  // namespace

Result<std::unique_ptr<Gateway>> Gateway::start(GatewayOptions options) {
  std::unique_ptr<Gateway> gw(new Gateway());
  std::string dir = options.data_dir;
  if (dir.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/keplux-dev-gateway-XXXXXX";
    if (!::mkdtemp(pattern.data())) return fail("Couldn't create a temporary data directory");
    dir = pattern;
    gw->temporary_dir_ = true;
  } else {
    while (dir.size() > 1 && dir.ends_with('/')) dir.pop_back();
    if (Result<void> r = ensure_private_dir(dir); !r) return fail(r.error());
  }
  auto give_up = [&](const std::string& message) -> Result<std::unique_ptr<Gateway>> {
    if (gw->temporary_dir_) remove_tree(dir);
    return fail(message);
  };
  // Two gateways on one data directory would hand out the same upload sessions and overwrite
  // each other's sites.
  gw->dir_lock_ = UniqueFd(::open((dir + "/gateway.lock").c_str(),
                                  O_CREAT | O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!gw->dir_lock_) return give_up("Couldn't open the lock file in " + dir);
  if (::flock(gw->dir_lock_.get(), LOCK_EX | LOCK_NB) != 0) {
    return give_up("Another keplux-dev-gateway is using the data directory " + dir);
  }
  for (const char* sub : {"/sites", "/uploads", "/tmp"}) {
    if (Result<void> r = ensure_private_dir(dir + sub); !r) return give_up(r.error());
  }
  // Working files of requests that were cut short by a previous stop or crash.
  remove_tree(dir + "/tmp");
  if (Result<void> r = ensure_private_dir(dir + "/tmp"); !r) return give_up(r.error());

  Result<std::unique_ptr<Store>> store = Store::open(dir + "/gateway.sqlite3");
  if (!store) return give_up(store.error());
  // The relay's streams, relayed requests and queued ones each hold a worker for their whole
  // wait; the replies that end those waits, and every other request, get the `threads` beyond.
  size_t threads = options.threads + workers_needed(options.relay);
  ListenAddress listen = options.listen;
  gw->ctx_ = std::make_unique<Context>(std::move(options), dir, std::move(*store));
  expire_uploads(*gw->ctx_);

  ServerLimits limits;
  limits.workers = threads;
  gw->server_ = std::make_unique<LoopbackServer>(limits);
  LoopbackServer& server = *gw->server_;
  // One body cap for httplib itself; each endpoint applies its own, smaller one.
  server.set_payload_max_length(kMaxHostingBytes);
  // Event-stream chunks and relayed answers go out in several small writes; with Nagle's
  // algorithm each waits for the peer's delayed acknowledgement, some 40 ms per relayed request.
  server.set_tcp_nodelay(true);
  Gateway* self = gw.get();
  const std::string any = R"([\s\S]*)";
  using Reader = const httplib::ContentReader&;
  auto with_body = [self](const httplib::Request& req, httplib::Response& res, Reader reader) {
    self->dispatch(req, res, &reader);
  };
  auto without_body = [self](const httplib::Request& req, httplib::Response& res) {
    self->dispatch(req, res, nullptr);
  };
  for (const RoutedMethod& routed : kRoutedMethods) {
    if (routed.route_reading) (server.*routed.route_reading)(any, with_body);
    if (routed.route) (server.*routed.route)(any, without_body);
  }
  server.set_loop_handler([self](std::string_view target) { return self->loop_wants(target); },
                          [self](LoopRequest& request) { return self->serve_on_loop(request); });
  // The request events that the accepting thread's turn relayed go out together at its end.
  server.set_after_turn([self] { self->ctx_->relay.flush_batched(); });

  std::optional<uint16_t> port = server.bind_and_listen(listen.host, listen.port);
  if (!port && listen.port == 0) {
    return give_up("Couldn't listen on " + listen.host + " (no free port)");
  }
  if (!port) {
    std::string message = "Couldn't listen on ";
    message += base_url_for(listen, listen.port);
    message += " (is another program using that port?)";
    return give_up(message);
  }
  gw->ctx_->port = *port;
  gw->base_url_ = base_url_for(listen, gw->ctx_->port);
  server.start();
  return gw;
}

Gateway::~Gateway() { stop(); }

void Gateway::stop() {
  if (stopped_) return;
  stopped_ = true;
  if (ctx_) {
    ctx_->stopping = true;
    ctx_->relay.end_all_streams();
  }
  if (server_) server_->stop();
  if (temporary_dir_ && ctx_) {
    std::string dir = ctx_->data_dir;
    server_.reset();
    ctx_.reset();
    remove_tree(dir);
  }
}

void Gateway::dispatch(const httplib::Request& req, httplib::Response& res,
                       const httplib::ContentReader* reader) {
  Call call{req, res, reader, {}, origin_for(*ctx_, req, base_url_)};
  try {
    route(call);
  } catch (const std::exception&) {
    reply_internal_error(res);
  }
  if (reader && !call.body_consumed) close_after_response(res);
  if (call.faults.truncate_after_bytes && !res.body.empty()) {
    truncate_reply(res, *call.faults.truncate_after_bytes);
  }
}

// Whether a request for `target` may be one serve_on_loop takes: for an app in memory, an
// Origin reply, or anything while the app has a listener. Only a quick look: a public file of
// an app without a listener isn't parsed on the accepting thread only to be declined.
bool Gateway::loop_wants(std::string_view target) {
  std::string_view host;
  std::string_view rest;
  if (!split_host_path(target.substr(0, target.find('?')), host, rest)) return false;
  std::string app_id = app_id_from_host(host);
  if (app_id.empty()) return false;
  std::string_view id;
  return reply_path(rest, id) || ctx_->relay.has_listener(app_id);
}

// The two requests of every relayed exchange, served on the server's accepting thread when
// that needs no waiting: an Origin reply, and a public request that a free slot of the app's
// listener takes. Everything else, and anything unusual, goes the way of route().
LoopAnswer Gateway::serve_on_loop(LoopRequest& request) {
  Context& ctx = *ctx_;
  if (ctx.options.faults_enabled || ctx.stopping || !is_routed(request.req.method)) {
    return LoopAnswer::kDecline;
  }
  Target target = split_target(request.req.target);
  std::string_view host;
  std::string_view rest;
  if (!split_host_path(target.path, host, rest) || rest.empty()) return LoopAnswer::kDecline;
  std::string app_id = app_id_from_host(host);
  if (app_id.empty()) return LoopAnswer::kDecline;
  // An app not in memory yet would have to wait for the database; a worker's look puts it there.
  std::optional<AppRecord> app = ctx.store->find_cached_app(app_id);
  if (!app) return LoopAnswer::kDeclineOnce;
  try {
    if (std::string_view id; reply_path(rest, id)) {
      if (request.req.method != "POST" || !valid_relay_id(id)) return LoopAnswer::kDecline;
      Call call{request.req, request.res, nullptr, {}, {}};
      if (!authorize(call, *app)) return LoopAnswer::kDecline;
      // The events of queued requests this reply lets go leave with the turn's others.
      answer_origin_reply(ctx, *app, std::string(id), request.body, request.res, nullptr,
                          /*batched=*/true);
      return LoopAnswer::kAnswer;
    }
    return relay_public_on_loop(ctx, request, *app, rest, target.query, target.has_query);
  } catch (const std::exception&) {
    reply_internal_error(request.res);
    return LoopAnswer::kAnswer;
  }
}

void Gateway::route(Call& call) {
  Context& ctx = *ctx_;
  Target target = split_target(call.req.target);
  std::string_view path = target.path;
  std::string_view query = target.query;

  if (path == kFaultsPath || path.starts_with(std::string(kFaultsPath) + "/")) {
    return handle_faults(ctx, call, path.substr(kFaultsPath.size()));
  }
  if (ctx.options.faults_enabled) {
    call.faults = ctx.faults.take(call.req.method, path);
    if (call.faults.delay) sleep_unless_stopping(ctx, *call.faults.delay);
    if (call.faults.status) {
      if (!call.faults.status->second.empty()) {
        call.res.set_header("Retry-After", call.faults.status->second);
      }
      return reply_error(call.res, call.faults.status->first, "injected_fault",
                         "This reply was requested by a test");
    }
  }

  const std::string& method = call.req.method;
  if (path == "/api/" || path == "/api") {
    if (method != "GET" && method != "HEAD") return reply_method_not_allowed(call.res, "GET");
    return handle_health(ctx, call);
  }
  if (path == "/api/app11/apps") {
    if (method != "POST") return reply_method_not_allowed(call.res, "POST");
    return handle_create_app(ctx, call);
  }

  std::string_view host;
  std::string_view rest;
  if (!split_host_path(path, host, rest)) {
    return reply_error(call.res, 404, "not_found", "There is nothing at this path");
  }
  std::string app_id = app_id_from_host(host);
  Result<std::optional<AppRecord>> app =
      app_id.empty() ? Result<std::optional<AppRecord>>(std::nullopt) : ctx.store->find_app(app_id);
  if (!app) return reply_error(call.res, 500, "store_failed", app.error());
  bool api = rest == "/api" || rest.starts_with("/api/");
  if (!*app) {
    if (api) return reply_error(call.res, 404, "app_not_found", "There is no app at this host");
    return reply_text(call.res, 404, "There is no app at this address.\n");
  }
  if (rest.empty()) {
    call.res.status = 301;
    std::string location(path);
    location += '/';
    if (target.has_query) {
      location += '?';
      location += query;
    }
    call.res.set_header("Location", location);
    return;
  }
  if (api) {
    if (!authorize(call, **app)) return;
    return route_app_api(ctx, call, **app, rest);
  }
  handle_public(ctx, call, **app, rest, query, target.has_query);
}

}  // namespace keplux::devgw
