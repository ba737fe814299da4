// The sandbox state of this process: recorded once, before any command runs, and read by
// `sandbox status`.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/result.h"
#include "sandbox/grants.h"
#include "sandbox/sandbox_mode.h"

namespace keplux {

struct Report {
  SandboxMode mode = SandboxMode::Auto;
  bool active = false;     // the command runs inside the container
  bool available = false;  // a trusted bwrap was found
  std::vector<Grant> grants;          // sorted by path
  std::optional<std::string> config;  // the exposed configuration folder
};

// Sets the state once per process; a second call fails with "Sandbox state already initialized".
Result<void> record_sandbox_state(Report report);

// The recorded state. REQUIRES: prepare_run (or record_sandbox_state) ran first.
const Report& sandbox_report();

}  // namespace keplux
