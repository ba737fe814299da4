// A flag one thread sleeps on until another raises it: a plain futex, one system call to sleep
// and one to wake. A condition variable with its mutex costs more on a busy machine: the woken
// thread often has to sleep again on the mutex the waker still holds, and every waiter shares
// one wake-up queue, so the one woken is not the one whose caches are warm.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>

namespace keplux {

class WakeFlag {
 public:
  // Sleeps until the flag is raised, then lowers it and returns true; false when `timeout`
  // passed first. A raise that came before the call counts: it returns at once.
  bool wait(std::optional<std::chrono::nanoseconds> timeout = std::nullopt);
  // Raises the flag and wakes the thread sleeping on it, if any.
  void raise();

 private:
  std::atomic<std::uint32_t> raised_{0};
};

}  // namespace keplux
