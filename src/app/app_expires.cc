// `app expires DURATION|never`: a conditional, idempotent lifetime change. The revision read
// first is quoted back as If-Match, a fresh Idempotency-Key goes with it, the request is recorded
// privately before it is sent, it is never repeated, and it counts as done only when the reply
// shows exactly this change applied (revision one higher, lifetime set or removed as asked).
#include <chrono>
#include <cstdint>
#include <filesystem>

#include "app_commands.h"
#include "app_context.h"
#include "app_output.h"
#include "app_trust.h"
#include "gateway_call.h"
#include "store/app_lookup.h"
#include "store/private_file.h"
#include "store/recovery.h"
#include "store/selection.h"

namespace keplux {
namespace {

// A revision read may be at most 2^53 - 2, so that the one the update answers with, one higher,
// is still exact as a JSON number.
constexpr std::int64_t kLargestRevision = 9007199254740990;

bool is_visible_ascii(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < 0x21 || c > 0x7E) return false;
  }
  return true;
}

// The revision as an integer in 1..`largest`, or nothing (0, negative, fractional, a string...).
std::optional<std::int64_t> read_revision(const nlohmann::json& reply, std::int64_t largest) {
  if (!reply.is_object()) return std::nullopt;
  auto found = reply.find("revision");
  if (found == reply.end()) return std::nullopt;
  if (found->is_number_unsigned()) {
    auto value = found->get<std::uint64_t>();
    if (value < 1 || value > static_cast<std::uint64_t>(largest)) return std::nullopt;
    return static_cast<std::int64_t>(value);
  }
  if (found->is_number_integer()) {
    auto value = found->get<std::int64_t>();
    if (value < 1 || value > largest) return std::nullopt;
    return value;
  }
  return std::nullopt;
}

// The entity tag that quotes a revision: 1234 -> "1234" with its double quotes.
std::string quoted_revision(std::int64_t revision) {
  std::string tag(1, '"');
  tag.append(std::to_string(revision));
  tag.push_back('"');
  return tag;
}

// The summary of a lifecycle reply, which carries no canonicalUrl of its own.
Result<AppSummary> lifecycle_summary(nlohmann::json reply, const StoredApp& app) {
  if (reply.is_object()) reply["canonicalUrl"] = app.canonical_url;
  return app_summary(reply, app);
}

// What the update starts from: the current revision and the entity tag that quotes it.
struct Current {
  std::int64_t revision = 0;
  std::string etag;
};

Result<Current> read_lifecycle(const Client& client, const std::string& url,
                               const Header& authorization, const StoredApp& app) {
  Request request;
  request.url = url;
  request.headers.push_back(authorization);
  std::string etag;
  auto reply = gateway_call(client, request, [&](const ResponseHead& head) {
    std::optional<std::string> refused;
    const std::string* tag = find_header(head.headers, "etag");
    if (head.status != 200) {
      refused = "Couldn't read the app lifetime (HTTP " + std::to_string(head.status) +
                "); nothing was changed";
    } else if (tag == nullptr || !is_visible_ascii(*tag)) {
      refused = "The lifecycle response has no revision ETag; nothing was changed";
    } else {
      etag = *tag;
    }
    return refused;
  });
  if (!reply) return fail(reply.error());
  auto document = parse_json_body(reply->body);
  if (!document) return fail("Invalid lifecycle JSON; nothing was changed");
  if (auto summary = lifecycle_summary(*document, app); !summary) return fail(summary.error());
  auto revision = read_revision(*document, kLargestRevision);
  if (!revision) return fail("Invalid lifecycle revision; nothing was changed");
  if (etag != quoted_revision(*revision)) {
    return fail("Lifecycle revision and ETag don't agree; nothing was changed");
  }
  return Current{*revision, std::move(etag)};
}

// After the update was sent: the confirmed summary, or the message before its suffix.
Result<AppSummary> confirm_update(const Client& client, const Request& update,
                                  const StoredApp& app, const Current& current, bool never) {
  auto reply = gateway_call(client, update, [](const ResponseHead& head) {
    std::optional<std::string> refused;
    if (head.status == 409) {
      refused = "The app changed while updating its lifetime; read its current info first";
    } else if (head.status != 200) {
      refused = "Lifetime update returned HTTP " + std::to_string(head.status);
    }
    return refused;
  });
  if (!reply) return fail(reply.error());
  auto document = parse_json_body(reply->body);
  if (!document) return fail("The update reply wasn't valid JSON; the outcome is uncertain");
  auto summary = lifecycle_summary(*document, app);
  if (!summary) return fail(summary.error());
  auto revision = read_revision(*document, kLargestRevision + 1);
  bool confirmed = revision && *revision == current.revision + 1 &&
                   summary->expires_at.has_value() != never;
  if (!confirmed) return fail("The update reply didn't confirm the requested change");
  return summary;
}

}  // namespace

Result<void> run_app_expires(const AppOptions& options, const std::optional<std::string>& lifetime,
                             Console& console) {
  // 1-2. The app, its checked record, a client and the key's header.
  auto context = resolve_app_context(options);
  if (!context) return fail(context.error());
  auto app = lookup_app(context->paths, view_of(options.app), view_of(context->session),
                        context->base_url_filter);
  if (!app) return fail(app.error());
  if (auto checked = check_saved_app(*app); !checked) return fail(checked.error());
  auto client = build_client(std::chrono::seconds(10));
  if (!client) return fail(client.error());
  auto authorization = bearer_authorization(*app);
  if (!authorization) return fail(authorization.error());
  const std::string url = app->control + "/lifecycle";

  // 3-6. What is there now.
  auto current = read_lifecycle(*client, url, *authorization, *app);
  if (!current) return fail(current.error());

  // The request is recorded (without the key) before it leaves.
  const bool never = !lifetime;
  nlohmann::json body = never ? nlohmann::json{{"expiresAt", nullptr}}
                              : nlohmann::json{{"expiresIn", *lifetime}};
  auto idempotency_key = private_identifier();
  if (!idempotency_key) return fail(idempotency_key.error());
  auto record = reserve_response_file(context->paths, ResponseFileKind::LifecycleRequest);
  if (!record) return fail(record.error());
  nlohmann::json details{{"appId", app->app_id},
                         {"body", body},
                         {"idempotencyKey", *idempotency_key},
                         {"ifMatch", current->etag},
                         {"url", url}};
  if (auto written = write_response_file(record->file, json_line(details)); !written) {
    return fail(written.error());
  }
  record->file.reset();
  const std::filesystem::path& record_path = record->path;

  // 8-10. Sent once; from here on the outcome may be uncertain and the record stays.
  Request update;
  update.method = "PATCH";
  update.url = url;
  update.headers = {*authorization,
                    {"If-Match", current->etag},
                    {"Idempotency-Key", *idempotency_key},
                    {"Content-Type", "application/json"}};
  std::string body_text = json_line(body);
  body_text.pop_back();
  update.body = std::move(body_text);
  auto summary = confirm_update(*client, update, *app, *current, never);
  if (!summary) {
    return fail(summary.error() +
                ". The update was not retried. Check app info before repeating it; request "
                "details are saved privately at " + record_path.string());
  }

  // Applied; the selection only decides a flag in the output.
  bool selected = false;
  if (context->session) {
    auto selection = read_selection(context->paths, *context->session);
    if (!selection) return fail(selection.error());
    selected = *selection && **selection == selection_key(*app);
  }

  // 12-13. The record has done its job.
  if (!remove_response_file(*record)) {
    console.err("The lifetime was updated; a private request record was retained.\n");
  }
  if (!options.json) console.out("Online lifetime updated.\n\n");
  print_app_summary(console, *summary, Label{}, /*is_new=*/false, selected, options.json);
  return {};
}

}  // namespace keplux
