// The exact bwrap command line and environment of a sandboxed run.
#pragma once

#include <optional>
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

// The folders that hold the private store, canonical, exactly as they were granted. The run
// inside looks its store up through these: HOME or an XDG variable that reaches the store
// through a symbolic link names a path the container doesn't have, and a store created there
// would vanish with the container.
struct StoreHomes {
  std::string data;   // XDG_DATA_HOME inside
  std::string state;  // XDG_STATE_HOME inside
};

// "NAME=value" entries: the passed-through variables that are set in this process (with the
// store folders taken from `store` when the command uses the store), then PATH, TMPDIR,
// KEPLUX_SANDBOX and KEPLUX_INTERNAL_SANDBOX.
std::vector<std::string> bwrap_environment(SandboxMode mode, const std::string& bootstrap_json,
                                           const std::optional<StoreHomes>& store = std::nullopt);

}  // namespace keplux
