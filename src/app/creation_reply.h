// Building a saved-app record from an app-creation reply, before anything is saved or sent:
// the reply's addresses must belong to the gateway the request went to.
#pragma once

#include <nlohmann/json.hpp>

#include "platform/base_url.h"
#include "platform/result.h"
#include "store/app_store.h"

namespace keplux {

// The record for a creation reply received from `gateway`. Production replies keep their control
// URL; a loopback gateway's reply must name its development host, and the control URL then
// points at the gateway's development path for that host. `baseUrl` is always the gateway's own
// text, never a value from the reply. The result has passed check_saved_app.
Result<StoredApp> app_from_creation_reply(const nlohmann::json& reply, const BaseUrl& gateway);

// The member as a string, or "The app response is missing NAME".
Result<std::string> required_string(const nlohmann::json& reply, std::string_view name);

}  // namespace keplux
