// `origin run`: one long-lived connection to the app's Origin event stream. Each relayed request
// is screened, routed and answered on a worker thread (a local folder or a loopback service),
// and the answer is posted back to the gateway. The connection comes back by itself when the
// stream ends; only a fatal error or Ctrl-C stops it.
#pragma once

#include <string>
#include <string_view>

#include "app/console.h"
#include "origin/origin_response.h"
#include "platform/result.h"
#include "store/app_store.h"
#include "store/storage_paths.h"

namespace keplux {

// At most this many relayed requests are answered at once per connection.
inline constexpr std::size_t kMaxInFlight = 16;

// The Origin endpoints hang off the control URL without its trailing "app11".
std::string origin_endpoint_base(std::string_view control);

// The reply document: compact JSON, members in ascending key order, the body in Base64.
std::string reply_document(const OriginResponse& response, std::string_view listener_id);

// Serves the app's routes until a fatal failure (returned) or Ctrl-C/SIGTERM (the process then
// ends as the signal asks, after the requests in flight are finished).
// REQUIRES: `app` was resolved and checked by the caller.
Result<void> run_origin(const StoredApp& app, const StoragePaths& paths, bool json,
                        Console& console = standard_console());

}  // namespace keplux
