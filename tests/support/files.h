// Whole-file reads and writes for tests, made-up file contents, and what a test looks at to see
// whether a path changed.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace keplux::test {

// A whole file's bytes ("" when it can't be read).
std::string read_file(const std::filesystem::path& path);

// Creates or replaces `path` with `bytes` and gives it `mode` whatever the umask; fails the
// test when it can't.
void write_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0600);

// The permission bits of `path` itself (not of a link's target), or 0 when it doesn't exist.
mode_t file_mode(const std::filesystem::path& path);

// Names in a directory, sorted.
std::vector<std::string> list_dir(const std::filesystem::path& dir);

// Paths in `dir` whose names start with `prefix`, sorted.
std::vector<std::filesystem::path> files_starting_with(const std::filesystem::path& dir,
                                                       std::string_view prefix);

// Incompressible content of `size` bytes, the same for the same seed.
std::string random_bytes(std::size_t size, unsigned seed);

// Everything observable about a path: its own metadata, a link's target and a file's bytes.
std::string snapshot(const std::filesystem::path& path);

}  // namespace keplux::test
