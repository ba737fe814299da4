/*
 * Reads and writes whole files, lists directory entries in sorted order, makes seeded
 * pseudo-random content, and renders a path's metadata and contents as text. Two of these
 * snapshots can be compared to see whether a path changed.
 */
#include "support/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

namespace keplux::test {

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
  // open applies mode only when it creates the file, and the umask reduces it. The fchmod after
  // writing sets the exact bits for new and existing files alike.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  ASSERT_GE(fd, 0) << path;
  std::string_view left = bytes;
  while (!left.empty()) {
    ssize_t n = ::write(fd, left.data(), left.size());
    // A write error or a zero-byte write stops the loop. The assertion below then fails the test,
    // and because it is an ASSERT it returns only from this function.
    if (n <= 0) break;
    left.remove_prefix(static_cast<size_t>(n));
  }
  ::fchmod(fd, mode);
  ::close(fd);
  ASSERT_TRUE(left.empty()) << "short write to " << path;
}

mode_t file_mode(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  // lstat reports the link itself. 07777 keeps the permission, setuid, setgid and sticky bits and
  // drops the file-type bits.
  return st.st_mode & 07777;
}

std::vector<std::string> list_dir(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  // Because of the error_code overload, a missing or unreadable directory gives an empty list
  // instead of an exception.
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::filesystem::path> files_starting_with(const std::filesystem::path& dir,
                                                       std::string_view prefix) {
  std::vector<std::filesystem::path> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    if (entry.path().filename().string().starts_with(prefix)) found.push_back(entry.path());
  }
  std::sort(found.begin(), found.end());
  return found;
}

std::string random_bytes(std::size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  std::string out(size, '\0');
  // Each byte is the low 8 bits of one mt19937 output. mt19937's sequence is fixed by the
  // standard, so a seed gives the same bytes on every run.
  for (auto& c : out) c = static_cast<char>(rng());
  return out;
}

std::string snapshot(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return "absent";
  std::ostringstream out;
  // The inode, link count and nanosecond mtime are included, so a file replaced or touched with
  // identical bytes still snapshots differently.
  out << "mode=" << std::oct << st.st_mode << std::dec << " uid=" << st.st_uid
      << " links=" << st.st_nlink << " ino=" << st.st_ino << " size=" << st.st_size
      << " mtime=" << st.st_mtim.tv_sec << "." << st.st_mtim.tv_nsec;
  if (S_ISLNK(st.st_mode)) {
    std::error_code ec;
    out << " target=" << std::filesystem::read_symlink(path, ec).string();
  } else if (S_ISREG(st.st_mode)) {
    // Only a hash of the contents is kept. std::hash values are comparable only within one run of
    // the process.
    out << " bytes=" << std::hash<std::string>{}(read_file(path));
  }
  return out.str();
}

}  // namespace keplux::test
