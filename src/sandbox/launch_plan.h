// What a command needs from the host when it runs in the container: the private store and the
// paths it reads or writes. The command line builds it; the launcher only grants what it says.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/result.h"

namespace keplux {

struct LaunchPlan {
  // The data and state directories, granted writable.
  bool uses_store = false;
  // Command-specific paths granted read-only (a folder to publish or serve).
  std::vector<std::string> read_only;
  // A request body file; a symbolic link here is refused rather than granted.
  std::optional<std::string> body_file;
  // The folder that will receive an output file, granted writable.
  std::optional<std::string> output_folder;
  // The saved folder routes the command serves, resolved only when a container is launched
  // (unset when the command serves none).
  std::function<Result<std::vector<std::string>>()> route_folders;
  // A full-screen command: the launcher puts the terminal back however the run inside ends.
  bool full_screen = false;
};

}  // namespace keplux
