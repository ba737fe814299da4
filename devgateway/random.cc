#include "random.h"

#include <pthread.h>
#include <string.h>

#include <cstdio>
#include <cstdlib>

#include "platform/ascii.h"
#include "platform/random.h"

namespace keplux::devgw {
namespace {

constexpr size_t kReserveBytes = 4096;
// Larger draws (none on a busy path) go to the kernel directly.
constexpr size_t kLargestReserveDraw = 64;

[[noreturn]] void give_up() {
  std::fputs("keplux-dev-gateway: the random generator failed\n", stderr);
  std::abort();
}

std::string or_abort(Result<std::string> made) {
  if (!made) give_up();
  return std::move(*made);
}

struct Reserve {
  unsigned char bytes[kReserveBytes];
  size_t used = kReserveBytes;  // everything before this has been handed out (and wiped)
};

thread_local Reserve tls_reserve;

void refill(Reserve& reserve) {
  std::string fresh = or_abort(keplux::random_bytes(kReserveBytes));
  memcpy(reserve.bytes, fresh.data(), kReserveBytes);
  explicit_bzero(fresh.data(), fresh.size());
  reserve.used = 0;
}

// A child made by fork() has a copy of the forking thread's reserve; were it to draw from it,
// parent and child would hand out the same identifiers.
void forget_reserve_in_child() {
  explicit_bzero(tls_reserve.bytes, kReserveBytes);
  tls_reserve.used = kReserveBytes;
}

void take(char* out, size_t count) {
  static const bool registered = pthread_atfork(nullptr, nullptr, forget_reserve_in_child) == 0;
  if (!registered) give_up();
  Reserve& reserve = tls_reserve;
  if (kReserveBytes - reserve.used < count) refill(reserve);
  memcpy(out, reserve.bytes + reserve.used, count);
  explicit_bzero(reserve.bytes + reserve.used, count);
  reserve.used += count;
}

}  // namespace

std::string random_bytes(size_t count) {
  if (count > kLargestReserveDraw) return or_abort(keplux::random_bytes(count));
  std::string out(count, '\0');
  take(out.data(), count);
  return out;
}

std::string random_hex(size_t count) {
  std::string bytes = random_bytes(count);
  std::string out = lower_hex(bytes);
  explicit_bzero(bytes.data(), bytes.size());
  return out;
}

}  // namespace keplux::devgw
