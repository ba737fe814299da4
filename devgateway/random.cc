#include "random.h"

#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>

#include "digest.h"

namespace keplux::devgw {

std::string random_bytes(size_t count) {
  std::string out(count, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(count)) != 1) {
    std::fputs("keplux-dev-gateway: the random generator failed\n", stderr);
    std::abort();
  }
  return out;
}

std::string random_hex(size_t count) {
  std::string bytes = random_bytes(count);
  return to_hex(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

}  // namespace keplux::devgw
