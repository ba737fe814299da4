#include "public_site.h"

#include <array>
#include <cctype>

#include "app_view.h"
#include "connection.h"
#include "http_reply.h"
#include "keys.h"
#include "origin_api.h"
#include "platform/utf8.h"
#include "publication.h"
#include "site.h"
#include "platform/ascii.h"

namespace keplux::devgw {
namespace {

// Percent-decodes a path; nothing when an escape is malformed or the result isn't UTF-8.
std::optional<std::string> decode_path(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      out += raw[i];
      continue;
    }
    if (i + 2 >= raw.size() || !std::isxdigit(static_cast<unsigned char>(raw[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(raw[i + 2]))) {
      return std::nullopt;
    }
    out += char(std::stoi(std::string(raw.substr(i + 1, 2)), nullptr, 16));
    i += 2;
  }
  if (!is_valid_utf8(out)) return std::nullopt;
  return out;
}

// The public request as an Origin listener sees it: hop-by-hop headers and the server's own
// bookkeeping dropped, the host set to the app's host.
HeaderList relayed_headers(const httplib::Request& req, const std::string& host) {
  static constexpr std::array<std::string_view, 5> kOwn = {"host", "remote_addr", "remote_port",
                                                           "local_addr", "local_port"};
  HeaderList out;
  out.emplace_back("host", host);
  for (const auto& [name, value] : req.headers) {
    std::string n = ascii_lowercase(name);
    if (is_hop_by_hop(n) || std::find(kOwn.begin(), kOwn.end(), n) != kOwn.end()) continue;
    out.emplace_back(n, value);
  }
  return out;
}

// The public answer for how a relayed request ended (not for kClientGone or kNoListener, which
// get none).
void answer_relayed(Context& ctx, httplib::Response& res, const std::string& app_id,
                    RelayOutcome outcome, RelayReply& reply) {
  // The listener's answer is the whole answer (it saw the request's Range and Accept-Encoding
  // itself); so are the texts that stand in for it.
  send_reply_as_made();
  switch (outcome) {
    case RelayOutcome::kReplied:
      res.status = reply.status;
      for (const auto& [name, value] : reply.headers) {
        std::string n = ascii_lowercase(name);
        if (is_hop_by_hop(n) || n == "content-type") continue;
        res.set_header(name, value);
      }
      {
        std::string type = "application/octet-stream";
        for (const auto& [name, value] : reply.headers) {
          if (ascii_lowercase(name) == "content-type") type = value;
        }
        // A 204 or 304 answer ends with its head, whatever its length says: bytes after it
        // would be read as the start of the next answer on the connection.
        if (reply.status == 204 || reply.status == 304) reply.body.clear();
        int64_t bytes = int64_t(reply.body.size());
        res.set_content(std::move(reply.body), type);
        ctx.count_public(app_id, bytes);
      }
      return;
    case RelayOutcome::kBusy:
      res.set_header("Retry-After", "1");
      return reply_text(res, 503, "The Origin listener is busy; try again shortly.\n");
    case RelayOutcome::kTimedOut:
      return reply_text(res, 504, "The Origin listener didn't answer in time.\n");
    case RelayOutcome::kListenerLost:
      return reply_text(res, 502, "The Origin listener disconnected before answering.\n");
    case RelayOutcome::kClientGone:
    case RelayOutcome::kNoListener:
      return;
  }
}

void relay_to_listener(Context& ctx, Call& call, const AppRecord& app, RelayRequest request) {
  RelayReply reply;
  RelayOutcome outcome =
      ctx.relay.relay(app.app_id, request, [] { return current_client_left(); }, reply);
  if (outcome == RelayOutcome::kClientGone) return drop_current_connection();
  answer_relayed(ctx, call.res, app.app_id, outcome, reply);
}

// The public request as relayed, without its body.
RelayRequest relay_request(const httplib::Request& req, const AppRecord& app,
                           std::string_view raw_path, std::string_view query, bool has_query) {
  RelayRequest request;
  request.method = req.method;
  request.url = std::string(raw_path);
  if (has_query) {
    request.url += '?';
    request.url += query;
  }
  request.headers = relayed_headers(req, app_host(app.app_id));
  return request;
}

// The path decoded when a request to `raw_path` may go to the app's listener; nothing when the
// app has expired, the path is invalid or reserved (each with its own answer).
std::optional<std::string> relayable_path(Context& ctx, const AppRecord& app,
                                          std::string_view raw_path) {
  if (!app_active(ctx, app)) return std::nullopt;
  std::optional<std::string> decoded = decode_path(raw_path);
  if (!decoded || is_reserved_path(*decoded)) return std::nullopt;
  return decoded;
}

}  // namespace

bool is_reserved_path(std::string_view path) {
  for (std::string_view reserved : {"/api", "/ws", "/.well-known/keplux"}) {
    if (path == reserved) return true;
    if (path.starts_with(reserved) && path.size() > reserved.size() &&
        path[reserved.size()] == '/') {
      return true;
    }
  }
  return false;
}

LoopAnswer relay_public_on_loop(Context& ctx, LoopRequest& call, const AppRecord& app,
                               std::string_view raw_path, std::string_view query,
                               bool has_query) {
  if (call.body.size() > kMaxRelayBody || !relayable_path(ctx, app, raw_path)) {
    return LoopAnswer::kDecline;
  }
  RelayRequest request = relay_request(call.req, app, raw_path, query, has_query);
  request.body = std::string(call.body);
  ParkedReply answer = call.reply;
  // Its event goes out at the end of the accepting thread's turn, with the others of that turn.
  std::optional<AsyncRelay> relayed = ctx.relay.relay_async(
      app.app_id, request,
      [&ctx, answer, app_id = app.app_id](RelayOutcome outcome, RelayReply reply) {
        // The listeners left while it waited for a slot: the published site answers.
        if (outcome == RelayOutcome::kNoListener) return (void)answer(nullptr);
        answer([&ctx, app_id, outcome, reply = std::move(reply)](httplib::Response& res) mutable {
          answer_relayed(ctx, res, app_id, outcome, reply);
        });
      },
      /*batched=*/true);
  // No listener (the published site answers) or a full queue (busy, as a worker says, until
  // the queue has room again).
  if (!relayed) {
    return ctx.relay.has_listener(app.app_id) ? LoopAnswer::kDeclineOnce : LoopAnswer::kDecline;
  }
  call.parking.deadline = relayed->check_at;
  call.parking.on_deadline = [&ctx, id = relayed->request_id] {
    return ctx.relay.deadline_passed(id);
  };
  call.parking.on_abandon = [&ctx, id = relayed->request_id] { ctx.relay.client_gone(id); };
  return LoopAnswer::kPark;
}

void handle_public(Context& ctx, Call& call, const AppRecord& app, std::string_view raw_path,
                   std::string_view query, bool has_query) {
  if (!app_active(ctx, app)) return reply_text(call.res, 410, "This app has expired.\n");
  std::optional<std::string> decoded = decode_path(raw_path);
  if (!decoded) return reply_text(call.res, 400, "Invalid request path.\n");
  if (is_reserved_path(*decoded)) return reply_text(call.res, 404, "Not found.\n");

  if (ctx.relay.has_listener(app.app_id)) {
    RelayRequest request = relay_request(call.req, app, raw_path, query, has_query);
    std::optional<std::string> body = read_body(call, kMaxRelayBody);
    if (!body) return;
    request.body = std::move(*body);
    relay_to_listener(ctx, call, app, std::move(request));
    if (call.res.status != -1 || (current_connection() && current_connection()->dropped)) return;
    // The listener left between the check and the relay: the published site answers.
  }

  if (call.req.method != "GET" && call.req.method != "HEAD") {
    call.res.set_header("Allow", "GET, HEAD");
    return reply_text(call.res, 405, "This site serves GET and HEAD only.\n");
  }
  std::string bundle = live_bundle_path(ctx, app);
  if (bundle.empty()) {
    return reply_text(call.res, 404, "Nothing is published on this app yet.\n");
  }
  std::string full_path = call.req.target.substr(0, call.req.target.find('?'));
  int64_t bytes = serve_from_bundle(call, ctx.site_cache, bundle, *decoded, full_path);
  ctx.count_public(app.app_id, bytes);
}

}  // namespace keplux::devgw
