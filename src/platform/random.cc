/*
 * Fills a string from the kernel's getrandom call, looping because one call may return fewer bytes
 * than asked; random_hex hex-encodes that string or passes its failure message on unchanged.
 */
#include "platform/random.h"

#include <sys/random.h>

#include <cerrno>

#include "platform/ascii.h"

namespace keplux {

Result<std::string> random_bytes(std::size_t count) {
  std::string out(count, '\0');
  std::size_t got = 0;
  while (got < count) {
    ssize_t n = ::getrandom(out.data() + got, count - got, 0);
    if (n < 0) {
      // An interrupted call is retried for the same remainder.
      if (errno == EINTR) continue;
      return fail("The system's random source failed");
    }
    got += static_cast<std::size_t>(n);
  }
  return out;
}

Result<std::string> random_hex(std::size_t count) {
  auto bytes = random_bytes(count);
  if (!bytes) return fail(bytes.error());
  return lower_hex(*bytes);
}

}  // namespace keplux
