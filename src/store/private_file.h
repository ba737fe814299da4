// Private files: opening only files that are provably the user's own (regular, mode 0600, one
// link), reserving fresh ones, writing them durably, and random identifiers for their names.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/result.h"
#include "platform/unique_fd.h"

namespace keplux {

// A freshly reserved private file: its path and the handle open for reading and writing.
struct ReservedFile {
  std::filesystem::path path;
  UniqueFd file;
};

// Opens an existing private file read-only, or with `create` read-write (created with mode 0600
// when missing). Never follows a symbolic link in the last component and never blocks on a FIFO.
// Refuses anything that is not a regular file of the effective user with mode 0600 and one link.
Result<UniqueFd> open_private_file(const std::filesystem::path& path, bool create);

// Creates `DIR/PREFIX-ID.json` exclusively with a fresh private identifier, mode 0600, and makes
// the new name durable. `prefix` is a fixed word chosen by the caller.
Result<ReservedFile> reserve_private_file(const std::filesystem::path& dir,
                                          std::string_view prefix);

// Like reserve_private_file, without making the new name durable: for a temporary file that is
// renamed into place (and the directory synced) right after it is written.
Result<ReservedFile> reserve_temporary_file(const std::filesystem::path& dir,
                                            std::string_view prefix);

// Replaces the whole content of an open private file and flushes it to disk.
Result<void> write_private_file(const UniqueFd& file, std::string_view bytes);

// Deletes the name. A name that is already gone counts as deleted.
Result<void> remove_private_file(const std::filesystem::path& path);

// 32 lower-case hexadecimal digits from 16 bytes of the kernel's random source.
Result<std::string> private_identifier();

}  // namespace keplux
