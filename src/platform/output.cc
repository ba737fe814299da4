#include "platform/output.h"

#include <errno.h>
#include <unistd.h>

#include <string>

namespace keplux {
namespace {

bool write_fd(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

bool write_stdout(std::string_view text) { return write_fd(STDOUT_FILENO, text); }
bool write_stderr(std::string_view text) { return write_fd(STDERR_FILENO, text); }

void write_stderr_line(std::string_view message) {
  std::string line(message);
  line += '\n';
  write_stderr(line);
}

}  // namespace keplux
