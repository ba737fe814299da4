/*
 * Builds HTTP replies as JSON or plain text, each with Cache-Control: no-store, and turns request
 * input into checked values. Every JSON error goes through reply_error, so all failures share the
 * error/message shape. read_body and read_json_object set their own failure reply and return
 * nullopt, so a caller only has to return when it sees nullopt.
 */
#include "http_reply.h"

#include "connection.h"
#include "platform/ascii.h"
#include "platform/json_text.h"

namespace keplux::devgw {

void reply_json(httplib::Response& res, int status, const nlohmann::json& body) {
  // Compact output that keeps non-ASCII characters as they are; invalid UTF-8 in a string is
  // replaced rather than making dump throw.
  reply_json_text(res, status, body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void reply_json_text(httplib::Response& res, int status, std::string text) {
  res.status = status;
  res.set_header("Cache-Control", "no-store");
  text += '\n';
  res.set_content(std::move(text), "application/json");
}

void reply_error(httplib::Response& res, int status, std::string_view code,
                 std::string_view message) {
  reply_json(res, status, {{"error", code}, {"message", message}});
}

void reply_text(httplib::Response& res, int status, std::string_view text) {
  res.status = status;
  res.set_header("Cache-Control", "no-store");
  res.set_content(std::string(text), "text/plain; charset=utf-8");
}

void reply_method_not_allowed(httplib::Response& res, std::string_view allow) {
  // The Allow header is set before reply_error, which leaves other headers in place; e.g. allow
  // "GET, POST" gives the message "Use GET, POST here".
  res.set_header("Allow", std::string(allow));
  std::string message = "Use ";
  message += allow;
  message += " here";
  reply_error(res, 405, "method_not_allowed", message);
}

std::optional<std::string> read_body(Call& call, size_t cap) {
  call.body_consumed = true;
  // Without a content reader the whole body is already in req.body, so only its size can be
  // checked.
  if (!call.reader) {
    if (call.req.body.size() > cap) {
      close_after_response(call.res);
      reply_error(call.res, 413, "body_too_large", "The request body is larger than this endpoint accepts");
      return std::nullopt;
    }
    return call.req.body;
  }
  // A declared length over the cap is refused before any byte is read; a missing or smaller header
  // still relies on the running count below.
  if (call.req.has_header("Content-Length")) {
    uint64_t declared = call.req.get_header_value<uint64_t>("Content-Length");
    if (declared > cap) {
      // No byte was read on this path, so the body is marked unconsumed again.
      call.body_consumed = false;
      close_after_response(call.res);
      reply_error(call.res, 413, "body_too_large", "The request body is larger than this endpoint accepts");
      return std::nullopt;
    }
  }
  std::string body;
  bool too_large = false;
  bool ok = (*call.reader)([&](const char* data, size_t len) {
    // Stops the stream as soon as the next chunk would pass the cap; e.g. with cap 10, 8 bytes
    // held and a 3-byte chunk, 11 > 10 refuses it.
    if (body.size() + len > cap) {
      too_large = true;
      return false;
    }
    body.append(data, len);
    return true;
  });
  // Tested before ok, so a read that the callback cut short is reported as 413, not as an
  // incomplete body.
  if (too_large) {
    close_after_response(call.res);
    reply_error(call.res, 413, "body_too_large", "The request body is larger than this endpoint accepts");
    return std::nullopt;
  }
  if (!ok) {
    close_after_response(call.res);
    reply_error(call.res, 400, "body_incomplete", "The request body didn't arrive completely");
    return std::nullopt;
  }
  return body;
}

std::optional<nlohmann::json> read_json_object(Call& call) {
  std::optional<std::string> body = read_body(call, kMaxJsonBody);
  if (!body) return std::nullopt;
  // Checked only after the body is read, so an oversized body gets 413 even when its Content-Type
  // is wrong.
  std::string type = media_type(call.req);
  if (type != "application/json") {
    reply_error(call.res, 415, "unsupported_media_type", "Send a JSON body with Content-Type: application/json");
    return std::nullopt;
  }
  std::optional<nlohmann::json> value = parse_json_text(*body);
  // Valid JSON that isn't an object, such as an array or a number, is refused as well.
  if (!value || !value->is_object()) {
    reply_error(call.res, 400, "invalid_json", "The request body must be a JSON object");
    return std::nullopt;
  }
  return value;
}

std::optional<std::string> bearer_token(const httplib::Request& req) {
  // Zero Authorization headers and several of them both give no key.
  if (req.get_header_value_count("Authorization") != 1) return std::nullopt;
  std::string value = req.get_header_value("Authorization");
  if (value.size() < 7) return std::nullopt;
  // The scheme matches in any case; e.g. "bearer  abc " yields "abc" once the spaces around the
  // key are trimmed.
  if (!equals_ignoring_ascii_case(std::string_view(value).substr(0, 7), "bearer ")) {
    return std::nullopt;
  }
  std::string_view key = std::string_view(value).substr(7);
  while (!key.empty() && key.front() == ' ') key.remove_prefix(1);
  while (!key.empty() && key.back() == ' ') key.remove_suffix(1);
  if (key.empty()) return std::nullopt;
  return std::string(key);
}

std::string media_type(const httplib::Request& req) {
  std::string type = req.get_header_value("Content-Type");
  // Parameters start at the first semicolon, so "application/json; charset=utf-8" is cut to
  // "application/json" before trimming and lowercasing.
  size_t semi = type.find(';');
  if (semi != std::string::npos) type.resize(semi);
  return ascii_lowercase(trim_spaces_and_tabs(type));
}

}  // namespace keplux::devgw
