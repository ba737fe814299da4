/*
 * Turns a gateway's JSON reply about an app into an AppSummary and writes a summary back out as
 * one JSON line. app_summary refuses a reply that names another app or schema, carries an unknown
 * state, has a canonical URL the saved gateway does not trust, or has an unrecognizable expiresAt.
 * Its checks run in that order, so the first one that fails decides the message.
 * recognize_expires_at is the last of those checks and is also callable on its own.
 */
#include "app_summary.h"

#include <algorithm>

#include "app_trust.h"
#include "platform/base_url.h"

namespace keplux {
namespace {

// A shape check only: at most 40 bytes, at least one 'T', and nothing but digits and - T : . Z +.
// So "2030-01-02T03:04:05Z" passes, while "2030-01-02" (no 'T'), a lowercase 't' or 'z', or a
// trailing space fails. No date is validated, so 39 '1's followed by 'T' passes.
bool looks_like_timestamp(std::string_view text) {
  return text.size() <= 40 && text.find('T') != std::string_view::npos &&
         std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || c == '-' || c == 'T' || c == ':' || c == '.' ||
                  c == 'Z' || c == '+';
         });
}

// A missing key and a reply that is not an object both give nullptr, so callers never throw on a
// malformed reply. The pointer is only valid while `reply` lives.
const nlohmann::json* member(const nlohmann::json& reply, std::string_view name) {
  if (!reply.is_object()) return nullptr;
  auto found = reply.find(name);
  return found == reply.end() ? nullptr : &*found;
}

// A missing member, a null or a number all count as unequal, so they reach the same refusal as a
// wrong string.
bool is_string_equal(const nlohmann::json* value, std::string_view text) {
  return value != nullptr && value->is_string() && value->get_ref<const std::string&>() == text;
}

}  // namespace

// Three outcomes. JSON null gives success with an empty optional, meaning no scheduled expiration.
// A timestamp-shaped string gives success with the text unchanged. A missing member, any other
// type or a malformed string all give the one failure.
Result<std::optional<std::string>> recognize_expires_at(const nlohmann::json& reply) {
  const nlohmann::json* value = member(reply, "expiresAt");
  if (value != nullptr) {
    if (value->is_null()) return std::optional<std::string>();
    if (value->is_string() && looks_like_timestamp(value->get_ref<const std::string&>())) {
      return std::optional<std::string>(value->get<std::string>());
    }
  }
  return fail("The app response has no recognizable online lifetime");
}

Result<AppSummary> app_summary(const nlohmann::json& reply, const StoredApp& saved) {
  if (!is_string_equal(member(reply, "appId"), saved.app_id) ||
      !is_string_equal(member(reply, "schema"), kAppSchema)) {
    return fail("The reply doesn't describe the requested app");
  }

  const nlohmann::json* state = member(reply, "state");
  if (!is_string_equal(state, "active") && !is_string_equal(state, "expired") &&
      !is_string_equal(state, "retired")) {
    return fail("The app response has an unrecognized state");
  }

  constexpr std::string_view kUnexpectedCanonical =
      "The app response has an unexpected canonical URL";
  const nlohmann::json* canonical_value = member(reply, "canonicalUrl");
  if (canonical_value == nullptr || !canonical_value->is_string()) {
    return fail("The app response is missing canonicalUrl");
  }
  auto canonical = parse_base_url(canonical_value->get_ref<const std::string&>());
  if (!canonical) return fail(canonical.error());
  auto gateway = parse_base_url(saved.base_url);
  // A saved gateway that fails to parse does not fail here. Only the exact match with the saved
  // canonical text can then accept the reply.
  bool trusted = (gateway && trusted_app_origin(*gateway, canonical->url)) ||
                 canonical->text == saved.canonical_url;
  if (!trusted) return fail(std::string(kUnexpectedCanonical));

  auto expires_at = recognize_expires_at(reply);
  if (!expires_at) return fail(expires_at.error());

  // The ID comes from the saved record, which the first check proved equal to the reply's. State
  // is one of the three checked strings.
  return AppSummary{saved.app_id, canonical->text, state->get<std::string>(),
                    std::move(*expires_at)};
}

nlohmann::json summary_json(const AppSummary& summary) {
  nlohmann::json object = nlohmann::json::object();
  object["appId"] = summary.app_id;
  object["canonicalUrl"] = summary.canonical_url;
  // An empty optional becomes JSON null, so "expiresAt" is always present in the object.
  object["expiresAt"] = summary.expires_at ? nlohmann::json(*summary.expires_at) : nullptr;
  object["state"] = summary.state;
  return object;
}

std::string json_line(const nlohmann::json& value) {
  // Every string in our results came from parsed JSON or checked local text, so it is valid
  // UTF-8; replacing instead of throwing keeps an exception from ever escaping a command.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

}  // namespace keplux
