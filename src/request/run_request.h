// `keplux request`: one authenticated call to a saved app's private API, answered with
// recognised credentials hidden.
#pragma once

#include "platform/result.h"
#include "request/request_options.h"

namespace keplux {

// Resolves the app (never creating one), checks where the key would go, sends the request once
// (no redirects, no retries), sanitises the answer and prints it. A status outside 200-299 is a
// failure, reported after the answer has been printed.
Result<void> run_request(const RequestOptions& options);

}  // namespace keplux
