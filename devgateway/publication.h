// Making a checked bundle an app's live site, and the completion reply that confirms it.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "bundle_check.h"
#include "context.h"

namespace keplux::devgw {

// Moves `bundle_file` (already checked) into the app's site directory, switches the app to
// it and removes the previous bundle. Returns the updated app.
Result<AppRecord> publish_bundle(Context& ctx, const std::string& app_id,
                                 const std::string& bundle_file, const BundleFacts& facts);

// Where the app's live bundle is kept; empty when nothing is published.
std::string live_bundle_path(const Context& ctx, const AppRecord& app);

// {"app": app reply, "drovane": {"active": true, "selector": 64 hex, ...}}.
nlohmann::json completion_reply(const Context& ctx, const AppRecord& app,
                                const BundleFacts& facts);

}  // namespace keplux::devgw
