/*
 * Wraps write_all for the two standard streams, keeping the first errno of each in file-level
 * ints. finish_output reads them to choose the exit status and whether to report.
 */
#include "platform/output.h"

#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include <string>

#include "platform/file_io.h"

namespace keplux {
namespace {

constexpr std::string_view kStdoutFailed = "Couldn't write to standard output";

// The first error of each stream; 0 while every write succeeded. Process-wide because the
// streams are.
int stdout_error = 0;
int stderr_error = 0;

bool write_stream(int fd, int& error, std::string_view text) {
  if (write_all(fd, text)) return true;
  // Only the first error is kept, and an errno of 0 is stored as EIO, so a failure is never
  // recorded as 0.
  if (error == 0) error = errno != 0 ? errno : EIO;
  return false;
}

}  // namespace

bool write_stdout(std::string_view text) { return write_stream(STDOUT_FILENO, stdout_error, text); }
bool write_stderr(std::string_view text) { return write_stream(STDERR_FILENO, stderr_error, text); }

void write_stderr_line(std::string_view message) {
  std::string line(message);
  line += '\n';
  write_stderr(line);
}

void ignore_broken_pipes() { ::signal(SIGPIPE, SIG_IGN); }

int finish_output(int status) {
  if (stdout_error != 0 && stdout_error != EPIPE) write_stderr_line(kStdoutFailed);
  bool failed = stdout_error != 0 || stderr_error != 0;
  // A status of 0 with a failed write becomes 1, while a non-zero status such as 2 stays 2.
  return failed && status == 0 ? 1 : status;
}

}  // namespace keplux
