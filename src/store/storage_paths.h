// Where private storage lives (XDG data and state directories, or their HOME fallbacks) and how
// its directories are created and kept at mode 0700.
#pragma once

#include <filesystem>
#include <string_view>

#include "platform/result.h"
#include "store/private_dir.h"

namespace keplux {

// The two directories the other subsystems receive: their names, and the handles through which
// every file in them is reached.
struct StoragePaths {
  std::filesystem::path data_dir;      // $XDG_DATA_HOME/keplux or $HOME/.local/share/keplux
  std::filesystem::path sessions_dir;  // $XDG_STATE_HOME/keplux/sessions or the HOME fallback
  PrivateDir data;                     // data_dir, opened and checked
  PrivateDir sessions;                 // sessions_dir, opened and checked
};

// One root: the XDG variable's value when set and not empty, else HOME joined with `suffix`,
// then `keplux`. A null pointer means the variable is unset. Pure; touches nothing.
Result<std::filesystem::path> resolve_storage_root(std::string_view xdg_name,
                                                   const char* xdg_value, const char* home,
                                                   std::string_view suffix);

// Resolves the roots from the environment, prepares the data, state and sessions directories and
// holds them open.
Result<StoragePaths> storage_paths();

// Creates the directory (and missing parents, mode 0700), then accepts it only when it is a real
// directory of the effective user, whose mode is set back to exactly 0700, and returns it open.
// The nearest existing ancestor is reached by its name like any path the user gives; below it,
// each directory is created and opened relative to the one above, and the last one is never a
// symbolic link, so nothing checked is looked up by name again.
Result<PrivateDir> prepare_private_dir(const std::filesystem::path& dir);

// The same for `name` inside an open private directory (the sessions directory in the state one).
Result<PrivateDir> prepare_private_subdir(const PrivateDir& parent, std::string_view name);

}  // namespace keplux
