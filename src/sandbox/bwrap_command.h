// The exact bwrap command line and environment of a sandboxed run.
#pragma once

#include <string>
#include <vector>

#include "platform/result.h"
#include "sandbox/grants.h"
#include "sandbox/sandbox_mode.h"

namespace keplux {

inline constexpr const char* kInnerExecutable = "/run/keplux/cli";

struct BwrapLayout {
  std::string home;  // canonical home folder, an empty directory inside
  std::string cwd;   // current directory, where the run starts
  std::string exe;   // this program's own executable
  std::vector<Grant> grants;
};

// The arguments after the bwrap program name, ending with `--`, the inner executable and `rest`.
// Fails with "Couldn't resolve system runtime links" when a system link can't be read.
Result<std::vector<std::string>> bwrap_arguments(const BwrapLayout& layout,
                                                 const std::vector<std::string>& rest);

// "NAME=value" entries: the passed-through variables that are set in this process, then PATH,
// TMPDIR, KEPLUX_SANDBOX and KEPLUX_INTERNAL_SANDBOX.
std::vector<std::string> bwrap_environment(SandboxMode mode, const std::string& bootstrap_json);

}  // namespace keplux
