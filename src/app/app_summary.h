// The app summary read from every app reply (creation, details, lifecycle): which app, where it
// is served, its state and when it goes offline, each checked against the saved record.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/result.h"
#include "store/app_store.h"

namespace keplux {

inline constexpr std::string_view kAppSchema = "keplux.app11.v1";

struct AppSummary {
  std::string app_id;
  std::string canonical_url;              // the reply's, serialised
  std::string state;                      // "active", "expired" or "retired"
  std::optional<std::string> expires_at;  // nothing: no scheduled expiration
  bool operator==(const AppSummary&) const = default;
};

// The reply's `expiresAt`: null, or an RFC 3339-looking text of at most 40 bytes returned as it
// is (no date arithmetic). Anything else, or no member at all, is refused.
Result<std::optional<std::string>> recognize_expires_at(const nlohmann::json& reply);

// Checks that the reply describes the saved app (same ID, known schema), that its state is one
// of the three, that its canonical URL is trusted for the saved gateway or is the saved one, and
// reads its lifetime.
Result<AppSummary> app_summary(const nlohmann::json& reply, const StoredApp& saved);

// {"appId", "canonicalUrl", "expiresAt", "state"}: a sorted JSON object that callers extend with
// `name`, `notes` and `selected`.
nlohmann::json summary_json(const AppSummary& summary);

// One line of compact JSON (with its line feed), as every --json result is printed.
std::string json_line(const nlohmann::json& value);

}  // namespace keplux
