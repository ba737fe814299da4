#include "platform/file_io.h"

#include <unistd.h>

#include <cerrno>

namespace keplux {

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) {
      errno = EIO;  // a write that takes nothing would otherwise loop forever
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool sync_directory(int dir_fd) { return ::fsync(dir_fd) == 0; }

}  // namespace keplux
