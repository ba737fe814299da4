// The host paths a sandboxed run may see, and the rule that keeps the home folder itself, the
// folders that hold other programs' keys, and system-wide folders out of the container.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace keplux {

struct Grant {
  std::string path;  // canonical absolute path
  bool writable = false;
};

inline constexpr std::string_view kBroadGrantMessage =
    "That sandbox grant would expose a broad or private home/system directory. Choose a "
    "project/output subdirectory, or explicitly use --sandbox=off";

// True when the canonical `path` is HOME or a folder that holds it, one of HOME's shared
// dot-folders, inside a folder of credentials, or a system-wide folder. Compared component by component, so `~/.sshx` and
// `/home/user/project` are fine. Both arguments are canonical absolute paths.
bool is_broad_or_private(std::string_view path, std::string_view home);

// The grants of one run, built up one path at a time.
class GrantList {
 public:
  // REQUIRES: `home` is the canonical home folder.
  explicit GrantList(std::string home) : home_(std::move(home)) {}

  // Resolves `path` (relative to the current directory when it is relative), refuses broad or
  // private folders and writable grants that are not directories, and merges repeats: the same
  // path stays one grant, writable when either request was.
  Result<void> add(std::string_view path, bool writable);

  // The grants sorted by path.
  std::vector<Grant> sorted() const;

 private:
  std::string home_;
  std::vector<Grant> grants_;
};

// The canonical form of `path` (every link resolved), or nothing when it cannot be resolved.
std::optional<std::string> canonical_path(std::string_view path);

}  // namespace keplux
