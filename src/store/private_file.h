// Private files: opening only files that are provably the user's own (regular, mode 0600, one
// link), reserving fresh ones, writing them durably, and random identifiers for their names.
// Every file is named relative to an open private directory, never by a path.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/result.h"
#include "platform/unique_fd.h"
#include "store/private_dir.h"

namespace keplux {

// A freshly reserved private file: where it is, and the handle open for reading and writing.
struct ReservedFile {
  PrivateDir dir;
  std::string name;            // one name in `dir`
  std::filesystem::path path;  // how it is shown to the user
  UniqueFd file;
};

// Opens the existing private file `name` in `dir` read-only, or with `create` read-write
// (created with mode 0600 when missing). Never follows a symbolic link and never blocks on a
// FIFO. Refuses anything that is not a regular file of the effective user with mode 0600 and
// one link, and any name that is not a single plain component.
Result<UniqueFd> open_private_file(const PrivateDir& dir, std::string_view name, bool create);

// Creates `PREFIX-ID.json` in `dir` exclusively with a fresh private identifier, mode 0600, and
// makes the new name durable. `prefix` is a fixed word chosen by the caller.
Result<ReservedFile> reserve_private_file(const PrivateDir& dir, std::string_view prefix);

// Like reserve_private_file, without making the new name durable: for a temporary file that is
// renamed into place (and the directory synced) right after it is written.
Result<ReservedFile> reserve_temporary_file(const PrivateDir& dir, std::string_view prefix);

// Replaces the whole content of an open private file and flushes it to disk.
Result<void> write_private_file(const UniqueFd& file, std::string_view bytes);

// Deletes the name from `dir`. A name that is already gone counts as deleted.
Result<void> remove_private_file(const PrivateDir& dir, std::string_view name);

// 32 lower-case hexadecimal digits from 16 bytes of the kernel's random source.
Result<std::string> private_identifier();

// True for a name that stays inside its directory: not empty, not `.` or `..`, without '/'.
bool is_plain_name(std::string_view name);

}  // namespace keplux
