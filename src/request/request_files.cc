#include "request/request_files.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace keplux {
namespace {

constexpr char kTooLarge[] = "The request body exceeds 64 MiB";
constexpr char kReadFailed[] = "Couldn't finish reading the request body";

// Reads to end of file, one byte past the limit at most. Standard input may have been left
// non-blocking by whoever started us; then we wait for it instead of failing.
Result<std::string> read_to_end(int fd, std::string body = {}) {
  constexpr std::size_t kChunk = std::size_t{1} << 20;
  while (body.size() <= kRequestBodyLimit) {
    const std::size_t want = std::min(kChunk, kRequestBodyLimit + 1 - body.size());
    const std::size_t had = body.size();
    body.resize(had + want);
    const ssize_t n = ::read(fd, body.data() + had, want);
    body.resize(had + (n > 0 ? static_cast<std::size_t>(n) : 0));
    if (n == 0) return body;
    if (n > 0) continue;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, -1) >= 0 || errno == EINTR) continue;
    }
    return fail(kReadFailed);
  }
  return fail(kTooLarge);
}

Result<std::string> read_body_file(const std::string& path) {
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW));
  if (!file) return fail("Couldn't safely open the request body file");
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return fail("Couldn't inspect the body file");
  if (!S_ISREG(st.st_mode)) return fail("Request bodies must use regular files or @- for stdin");
  // A file that says it is too long is refused before any of it is read.
  if (static_cast<std::uint64_t>(st.st_size) > kRequestBodyLimit) return fail(kTooLarge);
  std::string body;
  body.reserve(static_cast<std::size_t>(st.st_size) + 1);
  return read_to_end(file.get(), std::move(body));
}

}  // namespace

Result<std::optional<std::string>> read_request_body(const std::optional<std::string>& data,
                                                     int stdin_fd) {
  if (!data) return std::optional<std::string>();
  Result<std::string> body;
  if (*data == "@-") {
    body = read_to_end(stdin_fd);
  } else if (data->starts_with('@')) {
    body = read_body_file(data->substr(1));
  } else if (data->size() > kRequestBodyLimit) {
    return fail(kTooLarge);
  } else {
    body = *data;
  }
  if (!body) return fail(std::move(body.error()));
  return std::optional<std::string>(std::move(*body));
}

Result<UniqueFd> create_output_file(const std::string& path) {
  UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  // The umask may have taken bits away, never added any; 0600 is set outright all the same.
  if (!file || ::fchmod(file.get(), 0600) != 0) {
    return fail("Couldn't create a new private output file; existing files are never overwritten");
  }
  return file;
}

Result<void> finish_output_file(const UniqueFd& file, std::string_view bytes) {
  if (!write_private_file(file, bytes)) return fail("Couldn't finish the private output file");
  return {};
}

}  // namespace keplux
