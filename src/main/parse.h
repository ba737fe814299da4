// The command-line grammar: argument list in, one Command (or a usage message) out.
// Pure: nothing here reads files or talks to the network.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "main/command.h"
#include "platform/result.h"
#include "platform/session_name.h"
#include "sandbox/sandbox_mode.h"

namespace keplux {

struct SandboxOption {
  SandboxMode mode = SandboxMode::Auto;
  std::vector<std::string> rest;  // the arguments without the global option
};

// Reads the global option from the first argument, else the KEPLUX_SANDBOX value (null when unset).
Result<SandboxOption> parse_sandbox_option(std::vector<std::string> args,
                                           const char* environment_mode);

// Parses the arguments that follow the global option.
Result<Command> parse_command(const std::vector<std::string>& args);


}  // namespace keplux
