/*
 * Helpers for the data directory. TempFile::create makes a file with mode 0600 under a random
 * name, and its destructor unlinks the file unless keep() was called. ensure_private_dir and
 * remove_tree check or walk with lstat, so neither follows a symbolic link. write_all_at loops
 * until a positional write has gone through in full.
 */
#include "file_util.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "random.h"
#include "platform/file_io.h"

namespace keplux::devgw {

Result<TempFile> TempFile::create(const std::string& dir, const std::string& prefix) {
  // Only a name collision (EEXIST) earns another try, up to four in all; any other open error ends
  // the loop at once.
  for (int attempt = 0; attempt < 4; ++attempt) {
    std::string path = dir;
    path += '/';
    path += prefix;
    path += '-';
    path += random_hex(16);
    // O_EXCL with O_NOFOLLOW means an existing file or link at the chosen name is never opened.
    int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) return TempFile(UniqueFd(fd), path);
    if (errno != EEXIST) break;
  }
  return fail("Couldn't create a working file in the data directory");
}

TempFile::TempFile(TempFile&& other) noexcept
    : fd_(std::move(other.fd_)), path_(std::move(other.path_)), keep_(other.keep_) {
  // Marking the moved-from object as kept stops its destructor from unlinking the path the new
  // object now owns.
  other.keep_ = true;
}

TempFile::~TempFile() {
  if (!keep_ && !path_.empty()) ::unlink(path_.c_str());
}

Result<void> ensure_private_dir(const std::string& path) {
  // An existing entry is accepted here and judged below; lstat makes a symbolic link to a
  // directory fail the S_ISDIR test.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail("Couldn't create the directory " + path);
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return fail(path + " isn't a directory");
  }
  if (st.st_uid != ::geteuid()) return fail(path + " belongs to another user");
  return {};
}

Result<void> fsync_dir(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return fail("Couldn't open the directory " + path);
  if (!sync_directory(fd.get())) return fail("Couldn't flush the directory " + path);
  return {};
}

// pwrite may write fewer bytes than asked, so the loop advances data, size and offset together;
// EINTR retries, and a zero-byte write counts as failure so the loop cannot spin forever.
bool write_all_at(int fd, const char* data, size_t size, uint64_t offset) {
  while (size > 0) {
    ssize_t n = ::pwrite(fd, data, size, off_t(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= size_t(n);
    offset += uint64_t(n);
  }
  return true;
}

void remove_tree(const std::string& path) {
  // On a symbolic link or a plain file the directory open fails, and the entry itself is unlinked
  // instead.
  int dfd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (dfd < 0) {
    ::unlink(path.c_str());
    return;
  }
  DIR* dir = ::fdopendir(dfd);
  if (!dir) {
    ::close(dfd);
    return;
  }
  while (dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    std::string child = path + "/" + name;
    struct stat st {};
    // A symbolic link to a directory is unlinked rather than descended into; failures are ignored,
    // so the closing rmdir fails quietly if anything is left.
    if (::lstat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      remove_tree(child);
    } else {
      ::unlink(child.c_str());
    }
  }
  ::closedir(dir);
  ::rmdir(path.c_str());
}

}  // namespace keplux::devgw
