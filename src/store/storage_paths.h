// Where private storage lives (XDG data and state directories, or their HOME fallbacks) and how
// its directories are created and kept at mode 0700.
#pragma once

#include <filesystem>
#include <string_view>

#include "platform/result.h"

namespace keplux {

// The two directories the other subsystems receive.
struct StoragePaths {
  std::filesystem::path data_dir;      // $XDG_DATA_HOME/keplux or $HOME/.local/share/keplux
  std::filesystem::path sessions_dir;  // $XDG_STATE_HOME/keplux/sessions or the HOME fallback
};

// One root: the XDG variable's value when set and not empty, else HOME joined with `suffix`,
// then `keplux`. A null pointer means the variable is unset. Pure; touches nothing.
Result<std::filesystem::path> resolve_storage_root(std::string_view xdg_name,
                                                   const char* xdg_value, const char* home,
                                                   std::string_view suffix);

// Resolves the roots from the environment and prepares the data, state and sessions directories.
Result<StoragePaths> storage_paths();

// Creates the directory (and missing parents, mode 0700), then accepts it only when it is a real
// directory of the effective user, whose mode is set back to exactly 0700.
Result<void> prepare_private_dir(const std::filesystem::path& dir);

}  // namespace keplux
