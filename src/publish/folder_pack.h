// Packing a folder's listed files into a ZIP archive written to a descriptor, reproducibly:
// the same files give the same bytes whatever the number of threads or their timing.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "files/folder.h"
#include "platform/result.h"

namespace keplux {

inline constexpr std::uint64_t kMaxPublicationBytes = 536870912;  // 512 MiB

// Called on the packing thread with the total of file bytes read so far.
using ByteProgress = std::function<void(std::uint64_t bytes)>;

// Writes one Deflate entry per listed path (fixed 1980 timestamp, mode 0644, no directory
// entries) to `out_fd`, screening each file's content for credentials as it is read.
// `workers` threads compress; 0 compresses on the calling thread.
Result<void> pack_folder(const FolderHandle& folder, const std::vector<std::string>& files,
                         int out_fd, unsigned workers, const ByteProgress& progress = {});

}  // namespace keplux
