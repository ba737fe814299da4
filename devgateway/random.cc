#include "random.h"

#include <cstdio>
#include <cstdlib>

#include "platform/random.h"

namespace keplux::devgw {
namespace {

std::string or_abort(Result<std::string> made) {
  if (!made) {
    std::fputs("keplux-dev-gateway: the random generator failed\n", stderr);
    std::abort();
  }
  return std::move(*made);
}

}  // namespace

std::string random_bytes(size_t count) { return or_abort(keplux::random_bytes(count)); }
std::string random_hex(size_t count) { return or_abort(keplux::random_hex(count)); }

}  // namespace keplux::devgw
