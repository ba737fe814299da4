// Runs one parsed command and maps its outcome to the exit status.
#pragma once

#include <string>
#include <vector>

#include "main/command.h"
#include "sandbox/sandbox_mode.h"

namespace keplux {

// `rest` is the argument list without the global option, for a re-run inside the sandbox.
int run_command(const Command& command, SandboxMode mode, const std::vector<std::string>& rest);

}  // namespace keplux
