/*
 * Serves an app's private API by matching the raw path exactly and dispatching to capacity,
 * messages, sample webhooks, the dev API or the key-value store. Every data access goes through
 * `ctx.store`, whose `Result` values either carry the answer or an error that becomes a 500
 * `store_failed` reply. Writes that must respect a limit (a new message, a new key) count and
 * insert inside one store transaction. They record "full" in a flag and return success, so the
 * transaction ends normally and the handler answers 409 afterwards. Bodies are read with
 * `read_body` and parsed as JSON whatever their Content-Type.
 */
#include "private_api.h"

#include "app_view.h"
#include "dev_api.h"
#include "http_reply.h"
#include "keys.h"
#include "lifetime.h"
#include "platform/base64.h"
#include "platform/json_text.h"
#include "platform/utf8.h"
#include "random.h"

namespace keplux::devgw {
namespace {

// Every store error, whatever its cause, is answered as a 500 with the code `store_failed` and the
// given text.
void reply_store_failure(Call& call, const std::string& message) {
  reply_error(call.res, 500, "store_failed", message);
}

// Private API bodies are read without looking at Content-Type: the command line sends the
// user's bytes as they are.
std::optional<nlohmann::json> read_json_value(Call& call, size_t cap) {
  // When `read_body` gives nothing, the response is left as it left it; only a JSON failure below
  // writes its own 400, so callers simply return on an empty result.
  std::optional<std::string> text = read_body(call, cap);
  if (!text) return std::nullopt;
  std::optional<nlohmann::json> value = parse_json_text(*text);
  if (!value) {
    reply_error(call.res, 400, "invalid_json", "The request body must be JSON");
  }
  return value;
}

// Accepts 1 to `kMaxKeyLength` characters from letters, digits and `-_.~`. "." and ".." are
// refused even though they consist only of allowed characters: "a.b" passes, ".." and "a/b" do
// not.
bool valid_key(std::string_view key) {
  if (key.empty() || key.size() > kMaxKeyLength) return false;
  for (char c : key) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_' || c == '.' || c == '~';
    if (!ok) return false;
  }
  return key != "." && key != "..";
}

void capacity(Context& ctx, Call& call, const AppRecord& app) {
  // These four reads are separate calls; if any one fails, the whole answer is a 500.
  Result<int64_t> kv_bytes = ctx.store->value_bytes(app.app_id);
  Result<int64_t> msg_bytes = ctx.store->message_bytes(app.app_id);
  Result<int64_t> keys = ctx.store->count_keys(app.app_id);
  Result<int64_t> messages = ctx.store->count_messages(app.app_id);
  if (!kv_bytes || !msg_bytes || !keys || !messages) {
    return reply_store_failure(call, "Couldn't read the app's usage");
  }
  // Storage used is the site bytes plus key-value and message bytes. `leftBytes` below is clamped
  // at zero, so a usage 10 bytes over the limit reports 0 rather than -10.
  int64_t used = app.site_bytes + *kv_bytes + *msg_bytes;
  Usage usage = ctx.usage(app.app_id);
  reply_json(call.res, 200,
             {{"appId", app.app_id},
              {"bandwidth", {{"limitBytes", nullptr}, {"usedBytesSinceStart", usage.bytes}}},
              {"hosting",
               {{"maxBundleBytes", 536870912},
                {"maxChunkBytes", ctx.options.max_chunk_bytes},
                {"maxSingleRequestBytes", kMaxHostingBytes}}},
              {"keyValue", {{"keys", *keys}, {"limitKeys", kMaxKeys}, {"maxValueBytes", kMaxValueBytes}}},
              {"messages", {{"count", *messages}, {"limit", kMaxMessages}}},
              {"origin",
               {{"listeners", ctx.relay.listener_count(app.app_id)},
                {"maxInFlight", ctx.options.relay.max_in_flight_per_listener}}},
              {"requests", {{"limit", nullptr}, {"usedSinceStart", usage.requests}}},
              {"storage",
               {{"leftBytes", std::max<int64_t>(0, kStorageLimitBytes - used)},
                {"limitBytes", kStorageLimitBytes},
                {"usedBytes", used}}}});
}

nlohmann::json message_json(const MessageRecord& m) {
  return {{"createdAt", format_rfc3339(m.created_at)}, {"id", m.id}, {"text", m.text}};
}

void messages(Context& ctx, Call& call, const AppRecord& app) {
  // GET and HEAD take the same path and build the same listing.
  if (call.req.method == "GET" || call.req.method == "HEAD") {
    Result<std::vector<MessageRecord>> list = ctx.store->list_messages(app.app_id);
    if (!list) return reply_store_failure(call, list.error());
    nlohmann::json items = nlohmann::json::array();
    for (const MessageRecord& m : *list) items.push_back(message_json(m));
    return reply_json(call.res, 200, {{"count", list->size()}, {"messages", items}});
  }
  if (call.req.method != "POST") return reply_method_not_allowed(call.res, "GET, POST");
  std::optional<nlohmann::json> body = read_json_value(call, kMaxJsonBody);
  if (!body) return;
  if (!body->is_object() || !(*body)["text"].is_string()) {
    return reply_error(call.res, 400, "invalid_message", "Send {\"text\": \"...\"}");
  }
  std::string text = (*body)["text"].get<std::string>();
  // The length is checked in bytes, not characters, and an empty text is refused as well as
  // invalid UTF-8.
  if (text.empty() || text.size() > kMaxMessageBytes || !is_valid_utf8(text)) {
    return reply_error(call.res, 400, "invalid_message",
                       "A message is 1 to 4096 bytes of UTF-8 text");
  }
  MessageRecord added;
  bool full = false;
  // The count and the insert share one transaction, so the limit check and the new row go
  // together. Reaching the limit sets `full` and returns success, leaving `added` untouched.
  Result<void> tx = ctx.store->transaction([&]() -> Result<void> {
    Result<int64_t> count = ctx.store->count_messages(app.app_id);
    if (!count) return fail(count.error());
    // `>=` refuses the next message once the count equals `kMaxMessages`.
    if (*count >= kMaxMessages) {
      full = true;
      return {};
    }
    Result<MessageRecord> m = ctx.store->add_message(app.app_id, text, ctx.now());
    if (!m) return fail(m.error());
    added = *m;
    return {};
  });
  if (!tx) return reply_store_failure(call, tx.error());
  if (full) {
    return reply_error(call.res, 409, "messages_full", "This app already holds 1000 messages");
  }
  reply_json(call.res, 201, message_json(added));
}

void key_value(Context& ctx, Call& call, const AppRecord& app, std::string_view raw_key) {
  std::string key(raw_key);
  // The key is checked before the method, so an unsupported method with a bad key gets 400 rather
  // than 405.
  if (!valid_key(key)) {
    return reply_error(call.res, 400, "invalid_key",
                       "Keys are 1 to 200 characters of letters, digits, '-', '_', '.' and '~'");
  }
  if (call.req.method == "GET" || call.req.method == "HEAD") {
    Result<std::optional<KvRecord>> found = ctx.store->get_value(app.app_id, key);
    if (!found) return reply_store_failure(call, found.error());
    if (!*found) return reply_error(call.res, 404, "key_not_found", "Nothing is stored under that key");
    // Parsed without exceptions: stored text that isn't JSON becomes a discarded value instead of
    // throwing.
    nlohmann::json value = nlohmann::json::parse((*found)->value, nullptr, false);
    return reply_json(call.res, 200,
                      {{"key", key}, {"updatedAt", format_rfc3339((*found)->updated_at)}, {"value", value}});
  }
  if (call.req.method == "PUT") {
    std::optional<nlohmann::json> value = read_json_value(call, kMaxValueBytes);
    if (!value) return;
    bool created = false;
    bool full = false;
    Result<void> tx = ctx.store->transaction([&]() -> Result<void> {
      Result<std::optional<KvRecord>> existing = ctx.store->get_value(app.app_id, key);
      if (!existing) return fail(existing.error());
      // Only a new key is counted against `kMaxKeys`; overwriting an existing key still succeeds
      // when the app is at the limit.
      if (!*existing) {
        Result<int64_t> count = ctx.store->count_keys(app.app_id);
        if (!count) return fail(count.error());
        if (*count >= kMaxKeys) {
          full = true;
          return {};
        }
      }
      // The parsed value is stored re-serialized by `dump()`, not as the raw body bytes.
      // `put_value`'s bool picks 201 for a new key and 200 for a replaced one.
      Result<bool> put = ctx.store->put_value(app.app_id, key, value->dump(), ctx.now());
      if (!put) return fail(put.error());
      created = *put;
      return {};
    });
    if (!tx) return reply_store_failure(call, tx.error());
    if (full) return reply_error(call.res, 409, "store_full", "This app already holds 1000 keys");
    return reply_json(call.res, created ? 201 : 200,
                      {{"key", key}, {"updatedAt", format_rfc3339(ctx.now())}, {"value", *value}});
  }
  if (call.req.method == "DELETE") {
    Result<bool> removed = ctx.store->delete_value(app.app_id, key);
    if (!removed) return reply_store_failure(call, removed.error());
    if (!*removed) return reply_error(call.res, 404, "key_not_found", "Nothing is stored under that key");
    // A successful delete answers 204 with no body.
    call.res.status = 204;
    return;
  }
  reply_method_not_allowed(call.res, "GET, PUT, DELETE");
}

void list_keys(Context& ctx, Call& call, const AppRecord& app) {
  if (call.req.method != "GET" && call.req.method != "HEAD") {
    return reply_method_not_allowed(call.res, "GET");
  }
  Result<std::vector<std::string>> keys = ctx.store->list_keys(app.app_id);
  if (!keys) return reply_store_failure(call, keys.error());
  reply_json(call.res, 200, {{"keys", *keys}});
}

// Sample values that look like what they are named after. They are made fresh for every
// call and grant nothing; they exist so that hiding credentials can be seen at work.
void webhooks(Context&, Call& call, const AppRecord& app) {
  if (call.req.method != "GET" && call.req.method != "HEAD") {
    return reply_method_not_allowed(call.res, "GET");
  }
  // A fresh sample key is built for each call: the key prefix, a fixed app id text, then 32 random
  // bytes in base64url.
  std::string sample_key(kKeyPrefix);
  sample_key += "exampleappid.";
  sample_key += base64url_encode(random_bytes(32));
  std::string delivery_url = canonical_url(app.app_id);
  delivery_url += "hooks/incoming";
  std::string secret = "whsec_";
  secret += random_hex(24);
  reply_json(call.res, 200,
             {{"appId", app.app_id},
              {"deliveryUrl", delivery_url},
              {"note", "Sample values for trying credential redaction; they grant nothing."},
              {"previousKeyPreview", sample_key},
              {"signingSecret", secret}});
}

}  // namespace

void handle_private_api(Context& ctx, Call& call, const AppRecord& app, std::string_view raw_path) {
  // Capacity checks its method here, while the other handlers check their own.
  if (raw_path == "/api/app11/capacity") {
    if (call.req.method != "GET" && call.req.method != "HEAD") {
      return reply_method_not_allowed(call.res, "GET");
    }
    return capacity(ctx, call, app);
  }
  if (raw_path == "/api/app11/messages") return messages(ctx, call, app);
  if (raw_path == "/api/app11/webhooks") return webhooks(ctx, call, app);
  // `handle_dev_api` gets its turn before the `p10` routes and returns true when it has answered.
  if (handle_dev_api(ctx, call, raw_path)) return;
  if (raw_path == "/api/p10" || raw_path == "/api/p10/") return list_keys(ctx, call, app);
  if (raw_path.starts_with("/api/p10/")) {
    // "/api/p10/" is 9 characters, so "/api/p10/color" yields the key "color". A key holding
    // another '/' such as "a/b" falls through to the 404 below.
    std::string_view key = raw_path.substr(9);
    if (key.find('/') == std::string_view::npos) return key_value(ctx, call, app, key);
  }
  reply_error(call.res, 404, "not_found", "There is no such endpoint in this app's API");
}

}  // namespace keplux::devgw
