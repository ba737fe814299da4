#include "files/folder.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <vector>

#include "secrets/credential.h"

namespace keplux {

namespace {

constexpr int kComponentFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

// Splits on "/" and drops empty segments (a doubled or trailing slash adds nothing). Returns
// false for a root, "." or ".." component, or a NUL byte: such a path could leave the folder or
// mean something other than it says.
bool split_plain(std::string_view relative, std::vector<std::string>& parts) {
  bool unsafe = !relative.empty() && relative.front() == '/';
  if (relative.find('\0') != std::string_view::npos) unsafe = true;
  size_t start = 0;
  while (start <= relative.size()) {
    size_t slash = relative.find('/', start);
    if (slash == std::string_view::npos) slash = relative.size();
    std::string_view part = relative.substr(start, slash - start);
    if (part == "." || part == "..") unsafe = true;
    if (!part.empty()) parts.emplace_back(part);
    start = slash + 1;
  }
  return !unsafe;
}

}  // namespace

Result<FolderHandle> open_selected_folder(std::string_view path) {
  std::string text(path);
  struct stat st {};
  if (::lstat(text.c_str(), &st) != 0) return fail("Couldn't read the selected folder");
  if (S_ISLNK(st.st_mode)) return fail("Choose a real folder, not a symbolic link");

  std::unique_ptr<char, decltype(&::free)> canonical(::realpath(text.c_str(), nullptr), &::free);
  if (!canonical) return fail("Couldn't resolve the selected folder");

  FolderHandle folder;
  folder.path = canonical.get();
  folder.dir = UniqueFd(::open(canonical.get(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder.dir) return fail("Couldn't safely open the selected folder");
  // The path was looked at, resolved and opened in three steps. A folder swapped for a link
  // in between (a running `origin run` reopens it for every request) would have been followed
  // by the resolution; only the very directory that was seen not to be a link is accepted.
  struct stat opened {};
  if (::fstat(folder.dir.get(), &opened) != 0 || opened.st_dev != st.st_dev ||
      opened.st_ino != st.st_ino) {
    return fail("Couldn't safely open the selected folder");
  }
  return folder;
}

Result<UniqueFd> open_file_in_folder(const FolderHandle& folder, std::string_view relative) {
  UniqueFd current(::fcntl(folder.dir.get(), F_DUPFD_CLOEXEC, 0));
  if (!current) return fail("Couldn't open the folder");

  std::vector<std::string> parts;
  if (!split_plain(relative, parts)) return fail("Unsafe file path");
  if (parts.empty()) return fail("Missing file path");

  for (size_t i = 0; i < parts.size(); ++i) {
    bool last = i + 1 == parts.size();
    int flags = kComponentFlags | (last ? 0 : O_DIRECTORY);
    // Assigning closes the previous directory as soon as the next one is open.
    current = UniqueFd(::openat(current.get(), parts[i].c_str(), flags));
    if (!current) return fail("Couldn't safely open a file inside the selected folder");
  }

  struct stat st {};
  if (::fstat(current.get(), &st) != 0) return fail("Couldn't inspect the file");
  if (!S_ISREG(st.st_mode)) return fail("Only regular files can be served or published");
  return current;
}

Result<std::string> read_file_in_folder(const FolderHandle& folder, std::string_view relative,
                                        size_t limit) {
  auto file = open_file_in_folder(folder, relative);
  if (!file) return fail(file.error());

  // Read one byte past the limit so that "exactly the limit" and "more" can be told apart
  // without trusting the size the metadata claims.
  std::string bytes;
  size_t want = limit + 1;
  char block[16384];
  while (bytes.size() < want) {
    size_t room = std::min(sizeof block, want - bytes.size());
    ssize_t n = ::read(file->get(), block, room);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("Couldn't read the selected file");
    }
    if (n == 0) break;
    bytes.append(block, static_cast<size_t>(n));
  }
  if (bytes.size() > limit) return fail("That file exceeds this operation's size limit");
  if (looks_like_credential(bytes)) return fail("That file appears to contain a private credential");
  return bytes;
}

}  // namespace keplux
