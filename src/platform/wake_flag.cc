/*
 * WakeFlag as a single futex word: raise stores 1 and wakes one sleeper, and wait takes the 1 back
 * with an exchange, asking the kernel to sleep only while the word is still 0.
 */
#include "platform/wake_flag.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace keplux {

bool WakeFlag::wait(std::optional<std::chrono::nanoseconds> timeout) {
  using Clock = std::chrono::steady_clock;
  // A fixed deadline, recomputed each round, keeps spurious wake-ups from stretching the total
  // wait.
  const auto deadline = timeout ? Clock::now() + *timeout : Clock::time_point::max();
  while (raised_.exchange(0, std::memory_order_acquire) == 0) {
    timespec left{};
    timespec* limit = nullptr;
    if (timeout) {
      auto remaining = deadline - Clock::now();
      // A pending raise still wins here, since the exchange runs first.
      if (remaining <= Clock::duration::zero()) return false;
      auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(remaining).count();
      left.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
      left.tv_nsec = static_cast<long>(ns % 1'000'000'000);
      limit = &left;
    }
    // Sleeps only while the flag is still 0: a raise between the exchange and here isn't lost.
    ::syscall(SYS_futex, &raised_, FUTEX_WAIT_PRIVATE, 0, limit, nullptr, 0);
  }
  return true;
}

void WakeFlag::raise() {
  raised_.store(1, std::memory_order_release);
  ::syscall(SYS_futex, &raised_, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

}  // namespace keplux
