// Where a request may go: the URL built from the user's path and the app's control URL, and
// the checks that keep the management key inside the app's own API.
#pragma once

#include <string>
#include <string_view>

#include "platform/result.h"

namespace keplux {

// The absolute URL to send to. `path` is either "/api/..." (placed under the control URL's
// prefix, so a development host's prefix is kept) or an absolute http(s) URL; either way the
// result has the control URL's origin, no credentials or fragment, and a path under the API
// base path (the control prefix followed by "api/"). The query is kept.
// `path` must already have passed validate_api_path.
Result<std::string> request_target(std::string_view control, std::string_view path);

}  // namespace keplux
