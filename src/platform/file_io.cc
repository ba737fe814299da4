#include "platform/file_io.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace keplux {

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Standard output may be a pipe that whoever started us made non-blocking (the same open
      // pipe is then non-blocking for us too): a full pipe is a wait, not a failure.
      pollfd ready{fd, POLLOUT, 0};
      if (::poll(&ready, 1, -1) >= 0 || errno == EINTR) continue;
    }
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
