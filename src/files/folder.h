// Safe access to a folder the user selected: the folder is held open as a directory descriptor
// and every file is reached from it one component at a time, never through a symbolic link.
// Publishing and Origin folder serving read local files only through these operations.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/result.h"
#include "store/private_file.h"

namespace keplux {

struct FolderHandle {
  std::string path;  // canonical absolute path, for messages and sandbox grants
  UniqueFd dir;   // read-only directory descriptor, close-on-exec
};

// Opens a real directory (a symbolic link given as the folder itself is refused; links in
// earlier components are resolved into the canonical path).
Result<FolderHandle> open_selected_folder(std::string_view path);

// Opens a regular file below the folder read-only. Opening is non-blocking so that a FIFO or a
// device is refused instead of hanging the caller.
Result<UniqueFd> open_file_in_folder(const FolderHandle& folder, std::string_view relative);

// The whole content of a file below the folder, at most `limit` bytes, refused when it looks
// like a credential.
Result<std::string> read_file_in_folder(const FolderHandle& folder, std::string_view relative,
                                        size_t limit);

}  // namespace keplux
