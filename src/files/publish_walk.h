// The list of files a folder publication would send: a bounded depth-first walk that skips
// tool folders, refuses private-looking names, links and special files, and never follows a
// symbolic link.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "files/folder.h"
#include "platform/result.h"

namespace keplux {

inline constexpr size_t kMaxPublishDepth = 32;
inline constexpr size_t kMaxPublishFiles = 10000;
inline constexpr size_t kMaxDirectoryEntries = 10000;

// "/"-separated relative paths of the regular files below the folder, in walk order: at each
// level names in ascending byte order, a subdirectory's files where its name sorts.
Result<std::vector<std::string>> list_publish_files(const FolderHandle& folder);

}  // namespace keplux
