// How an app looks from outside: its host, addresses, state and the JSON replies that describe
// it; plus the key check every app endpoint runs first.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "context.h"

namespace keplux::devgw {

inline constexpr char kAppSchema[] = "keplux.app11.v1";

std::string canonical_url(const std::string& app_id);   // "https://APPID.keplux.app/"
std::string local_dev_path(const std::string& app_id);  // "/_keplux-dev/host/APPID.keplux.app/"

// "active" until expiresAt has passed, "expired" after.
std::string app_state(const Context& ctx, const AppRecord& app);
bool app_active(const Context& ctx, const AppRecord& app);

// The app reply: appId, appHost, canonicalUrl, control, localDevUrl, schema, state,
// expiresAt, revision, createdAt and the current publication (never the key).
nlohmann::json app_json(const Context& ctx, const AppRecord& app);

// Checks the bearer key against the app; on failure the 401 reply is already set.
bool authorize(Call& call, const AppRecord& app);

// A 409 reply for endpoints that need an active app.
void reply_not_active(Call& call);

}  // namespace keplux::devgw
