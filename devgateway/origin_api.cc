#include "origin_api.h"

#include <sys/socket.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <mutex>

#include "app_view.h"
#include "platform/base64.h"
#include "connection.h"
#include "http_reply.h"
#include "platform/ascii.h"
#include "platform/json_reader.h"
#include "platform/json_text.h"

namespace keplux::devgw {
namespace {

using Clock = std::chrono::steady_clock;

// How often an idle stream checks whether its client left or the gateway is stopping.
constexpr std::chrono::milliseconds kStreamSlice{100};
// How long a write to a stream waits for room before the stream is given up (as the server's
// own writes do).
constexpr std::chrono::milliseconds kStreamWriteTimeout{10000};

bool valid_header_name(std::string_view name) {
  return name.size() <= 256 && is_header_name(name);
}

bool valid_header_value(std::string_view value) {
  if (value.size() > 8192) return false;
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

using JsonType = JsonReader::Type;

// A reply document as read: each member as it stood the last time it appeared (a repeated
// member counts as written last, as in a tree of the document). Headers past the 128th are
// counted, not kept: more than that is refused anyway.
struct ReplyDocument {
  std::optional<std::string> listener_id;
  std::optional<uint64_t> status;  // set when an integer without sign that fits 64 bits
  bool headers_array = false;
  size_t header_count = 0;
  bool header_pairs_valid = false;  // every element a [name, value] pair of valid strings
  HeaderList headers;
  std::optional<std::string> body_base64;
};

// One [name, value] pair of strings, taken into `headers` when both are valid.
bool read_header_pair(JsonReader& in, HeaderList& headers) {
  if (in.peek() != JsonType::kArray) {
    in.skip_value();
    return false;
  }
  in.begin_array();
  std::string parts[2];
  size_t count = 0;
  bool strings = true;
  while (in.next_element()) {
    if (count < 2 && in.peek() == JsonType::kString) {
      in.read_string(parts[count]);
    } else {
      strings = false;
      in.skip_value();
    }
    ++count;
  }
  if (in.failed() || !strings || count != 2 || !valid_header_name(parts[0]) ||
      !valid_header_value(parts[1])) {
    return false;
  }
  headers.emplace_back(std::move(parts[0]), std::move(parts[1]));
  return true;
}

void read_headers(JsonReader& in, ReplyDocument& doc) {
  doc.headers.clear();
  doc.header_count = 0;
  doc.headers_array = in.peek() == JsonType::kArray;
  doc.header_pairs_valid = doc.headers_array;
  if (!doc.headers_array) {
    in.skip_value();
    return;
  }
  in.begin_array();
  while (in.next_element()) {
    ++doc.header_count;
    if (doc.header_pairs_valid && doc.header_count <= 128) {
      doc.header_pairs_valid = read_header_pair(in, doc.headers);
    } else {
      in.skip_value();
    }
  }
}

// The reply document, read straight into its parts; nothing when the text isn't a JSON object.
std::optional<ReplyDocument> read_reply_document(std::string_view text) {
  JsonReader in(text);
  if (in.peek() != JsonType::kObject) return std::nullopt;
  ReplyDocument doc;
  in.begin_object();
  std::string key;
  while (in.next_member(key)) {
    std::optional<JsonType> type = in.peek();
    if (key == "listenerId" || key == "bodyBase64") {
      std::optional<std::string>& field = key == "listenerId" ? doc.listener_id : doc.body_base64;
      field.reset();
      if (type == JsonType::kString) {
        in.read_string(field.emplace());
      } else {
        in.skip_value();
      }
    } else if (key == "status") {
      doc.status.reset();
      if (type == JsonType::kNumber) {
        in.read_number(doc.status);
      } else {
        in.skip_value();
      }
    } else if (key == "headers") {
      read_headers(in, doc);
    } else {
      in.skip_value();
    }
  }
  if (!in.finish()) return std::nullopt;
  return doc;
}

// The reply in `doc`, checked as {bodyBase64, headers, status}; a problem text when it doesn't
// hold up.
std::optional<RelayReply> parse_reply(ReplyDocument& doc, std::string& problem) {
  RelayReply reply;
  if (!doc.status || *doc.status < 200 || *doc.status > 599) {
    problem = "status must be an integer from 200 to 599";
    return std::nullopt;
  }
  reply.status = static_cast<int>(*doc.status);
  if (!doc.headers_array || doc.header_count > 128) {
    problem = "headers must be an array of at most 128 [name, value] pairs";
    return std::nullopt;
  }
  if (!doc.header_pairs_valid) {
    problem = "every header must be a [name, value] pair of a valid name and value";
    return std::nullopt;
  }
  reply.headers = std::move(doc.headers);
  std::optional<std::string> decoded;
  if (doc.body_base64) decoded = base64_decode(*doc.body_base64);
  if (!decoded) {
    problem = "bodyBase64 must be standard Base64 with padding";
    return std::nullopt;
  }
  reply.body = std::move(*decoded);
  return reply;
}

}  // namespace

bool is_hop_by_hop(std::string_view lower_name) {
  static constexpr std::array<std::string_view, 9> kNames = {
      "connection", "keep-alive", "proxy-connection", "te",            "trailer",
      "transfer-encoding", "upgrade", "content-length", "proxy-authenticate"};
  for (std::string_view n : kNames) {
    if (n == lower_name) return true;
  }
  return false;
}

void handle_events(Context& ctx, Call& call, const AppRecord& app) {
  if (call.req.method != "GET") return reply_method_not_allowed(call.res, "GET");
  if (!app_active(ctx, app)) return reply_not_active(call);
  if (ctx.stopping) return reply_error(call.res, 503, "stopping", "The gateway is stopping");
  // The address shown to the person running the listener is the one that reaches the app
  // through this gateway; the https address under the app-host domain doesn't resolve here.
  std::shared_ptr<Listener> listener = ctx.relay.connect(
      app.app_id, call.origin + local_dev_path(app.app_id), call.faults.end_stream_after_events);
  if (!listener) {
    call.res.set_header("Retry-After", "5");
    return reply_error(call.res, 429, "too_many_listeners",
                       "Too many Origin listeners are connected to this gateway");
  }
  call.res.status = 200;
  call.res.set_header("Cache-Control", "no-store");
  call.res.set_header("X-Accel-Buffering", "no");
  std::chrono::milliseconds keepalive = ctx.options.keepalive_interval;
  auto last_write = std::make_shared<Clock::time_point>(Clock::now());
  auto direct = std::make_shared<bool>(false);
  // The rest of a chunk that a direct write without waiting had to leave unsent (under the
  // write lock): it goes out before anything else on the stream.
  auto unsent = std::make_shared<std::string>();
  call.res.set_chunked_content_provider(
      "text/event-stream",
      [&ctx, listener, keepalive, last_write, direct, unsent](size_t, httplib::DataSink& sink) {
        const int fd = current_connection()->fd;
        // With the write lock held.
        auto finish_unsent = [&] {
          if (unsent->empty()) return true;
          bool ok = send_pieces(fd, {*unsent}, kStreamWriteTimeout);
          unsent->clear();
          return ok;
        };
        std::optional<std::string> text = ctx.relay.next_stream_text(*listener, kStreamSlice);
        if (!text || ctx.stopping) {
          ctx.relay.stop_writing_directly(*listener);
          std::lock_guard writes(ctx.relay.write_lock(*listener));
          if (!finish_unsent()) return false;
          sink.done();
          return true;
        }
        if (!text->empty()) {
          {
            std::lock_guard writes(ctx.relay.write_lock(*listener));
            // A write that went through says the client is there; only an idle stream asks.
            if (!finish_unsent() || !sink.write(text->data(), text->size())) return false;
          }
          *last_write = Clock::now();
          if (!*direct) {
            // The head and the first event are out: from now on the threads that relay
            // requests write their events themselves, in the chunks httplib writes.
            *direct = true;
            ctx.relay.write_directly(*listener, [fd, unsent](std::string_view event, bool wait) {
              char size[20];
              int n = std::snprintf(size, sizeof size, "%zx\r\n", event.size());
              std::string_view head(size, size_t(n));
              if (!unsent->empty() && !wait) return DirectWrite::kNotNow;
              bool ok = unsent->empty() || send_pieces(fd, {*unsent}, kStreamWriteTimeout);
              unsent->clear();
              if (ok && wait) ok = send_pieces(fd, {head, event, "\r\n"}, kStreamWriteTimeout);
              size_t sent = 0;
              if (ok && !wait) ok = send_pieces_now(fd, {head, event, "\r\n"}, sent);
              if (!ok) {
                // Part of a chunk may have gone out: the stream can't go on.
                ::shutdown(fd, SHUT_RDWR);
                return DirectWrite::kBroken;
              }
              if (wait) return DirectWrite::kWritten;
              if (sent == 0) return DirectWrite::kNotNow;
              // Started: the rest goes out before anything else on the stream, from the next
              // write or the stream's own thread within a slice.
              std::string chunk = std::string(head) + std::string(event) + "\r\n";
              unsent->assign(chunk, sent);
              return DirectWrite::kWritten;
            });
          }
          return true;
        }
        {
          std::lock_guard writes(ctx.relay.write_lock(*listener));
          if (!finish_unsent()) return false;
        }
        if (Clock::now() - *last_write >= keepalive) {
          static constexpr std::string_view kComment = ": keep-alive\n\n";
          std::lock_guard writes(ctx.relay.write_lock(*listener));
          if (!sink.write(kComment.data(), kComment.size())) return false;
          *last_write = Clock::now();
        }
        return !current_client_gone();
      },
      [&ctx, listener](bool) {
        // Before the connection can close or serve another request.
        ctx.relay.stop_writing_directly(*listener);
        ctx.relay.disconnect(listener);
      });
}

void handle_origin_reply(Context& ctx, Call& call, const AppRecord& app,
                         const std::string& request_id) {
  if (call.req.method != "POST") return reply_method_not_allowed(call.res, "POST");
  std::optional<std::string> text = read_body(call, kMaxReplyBody);
  if (!text) return;
  std::function<void()> follow_up;
  answer_origin_reply(ctx, app, request_id, *text, call.res, &follow_up);
  // The listener hears that its reply was taken before the next request's event is written.
  if (follow_up) run_after_response(std::move(follow_up));
}

void answer_origin_reply(Context& ctx, const AppRecord& app, const std::string& request_id,
                         std::string_view text, httplib::Response& res,
                         std::function<void()>* follow_up, bool batched) {
  std::optional<ReplyDocument> doc = read_reply_document(text);
  if (!doc || !doc->listener_id) {
    return reply_error(res, 400, "invalid_reply",
                       "Send {\"bodyBase64\", \"headers\", \"listenerId\", \"status\"} as JSON");
  }
  const std::string& listener_id = *doc->listener_id;
  std::string problem;
  std::optional<RelayReply> reply = parse_reply(*doc, problem);
  if (!reply) {
    // The public request can't be answered with this; it fails now instead of waiting out
    // its time.
    RelayReply failed;
    failed.status = 502;
    failed.headers.emplace_back("content-type", "text/plain; charset=utf-8");
    failed.body = "The Origin listener sent an invalid reply.\n";
    ctx.relay.deliver_reply(app.app_id, request_id, listener_id, std::move(failed), follow_up,
                            batched);
    return reply_error(res, 400, "invalid_reply", problem);
  }
  bool delivered =
      ctx.relay.deliver_reply(app.app_id, request_id, listener_id, std::move(*reply), follow_up,
                              batched);
  if (!delivered) {
    return reply_error(res, 409, "reply_not_expected",
                       "No request with that ID is waiting for this listener's reply");
  }
  // Written out directly: it answers every reply, and a tree of it cost more than the rest.
  std::string accepted = "{\"accepted\":true,\"requestId\":";
  append_json_string(accepted, request_id);
  accepted += '}';
  reply_json_text(res, 202, std::move(accepted));
}

}  // namespace keplux::devgw
