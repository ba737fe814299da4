// `keplux sandbox status`: how this run is isolated, in words or as JSON.
#pragma once

#include <string>

#include "sandbox/sandbox_state.h"

namespace keplux {

std::string sandbox_status_text(const Report& report);
std::string sandbox_status_json(const Report& report);  // one line, with its line feed

// Prints the recorded state of this run. Always succeeds.
void run_sandbox_status(bool json);

}  // namespace keplux
