// Deciding where a command runs, and the process-wide record of the sandbox state.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/result.h"
#include "sandbox/launch_plan.h"
#include "sandbox/sandbox_mode.h"

namespace keplux {

struct Grant {
  std::string path;  // canonical absolute path
  bool writable = false;
};

struct Report {
  SandboxMode mode = SandboxMode::Auto;
  bool active = false;
  bool available = false;
  std::vector<Grant> grants;          // sorted by path
  std::optional<std::string> config;  // the exposed configuration folder
};

namespace launch {
struct Continue {};                // run the command in this process
struct Ran { int status = 0; };    // the command already ran in the container
}  // namespace launch
using LaunchOutcome = std::variant<launch::Continue, launch::Ran>;

// The first trusted system bwrap: a root-owned regular file, executable, not writable by group
// or others.
std::optional<std::string> find_trusted_bwrap();

// Decides where the command with `plan` runs and records the sandbox state for this process.
// `rest` is the argument list without the global option, for the run inside the container.
Result<LaunchOutcome> prepare_run(const LaunchPlan& plan, SandboxMode mode,
                                  const std::vector<std::string>& rest);

// Sets the state once per process; a second call fails with "Sandbox state already initialized".
Result<void> record_sandbox_state(Report report);

// The recorded state. REQUIRES: prepare_run (or record_sandbox_state) ran first.
const Report& sandbox_report();

}  // namespace keplux
