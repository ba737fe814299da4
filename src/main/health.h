// `keplux health`: a read-only reachability check of a gateway's public API.
#pragma once

#include "http/base_url.h"

namespace keplux {

// Prints the outcome (text or JSON) and returns the exit status: 0 when the check passed.
int run_health(const BaseUrl& base, bool json);

}  // namespace keplux
