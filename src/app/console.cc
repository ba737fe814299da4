#include "console.h"

#include <unistd.h>

#include <cerrno>

namespace keplux {
namespace {

void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the stream is gone; there is nobody left to tell
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

class StandardConsole : public Console {
 public:
  void out(std::string_view text) override { write_all(STDOUT_FILENO, text); }
  void err(std::string_view text) override { write_all(STDERR_FILENO, text); }
};

}  // namespace

Console& standard_console() {
  static StandardConsole console;
  return console;
}

}  // namespace keplux
