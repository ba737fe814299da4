// Deciding where a command runs: in this process (unsandboxed, or already inside the
// container), or re-run inside a Bubblewrap container that exposes only the paths it needs.
#pragma once

#include <string>
#include <variant>
#include <vector>

#include "platform/result.h"
#include "sandbox/launch_plan.h"
#include "sandbox/sandbox_mode.h"
#include "sandbox/sandbox_state.h"

namespace keplux {

namespace launch {
struct Continue {};                // run the command in this process
struct Ran { int status = 0; };    // the command already ran in the container
}  // namespace launch
using LaunchOutcome = std::variant<launch::Continue, launch::Ran>;

// Decides where the command with `plan` runs and records the sandbox state for this process.
// `rest` is the argument list without the global sandbox option, handed unchanged to the run
// inside.
Result<LaunchOutcome> prepare_run(const LaunchPlan& plan, SandboxMode mode,
                                  const std::vector<std::string>& rest);

}  // namespace keplux
