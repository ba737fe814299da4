/*
 * Checks that a raise is kept until one wait lowers it, that a timed wait expires no sooner than
 * asked, and that raises cross threads.
 */
#include "platform/wake_flag.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace keplux {
namespace {

using namespace std::chrono_literals;

TEST(WakeFlag, RaiseBeforeWaitIsKeptAndLoweredByTheWait) {
  WakeFlag flag;
  flag.raise();
  EXPECT_TRUE(flag.wait(0ns));
  EXPECT_FALSE(flag.wait(1ms));  // the wait above lowered it
}

TEST(WakeFlag, TimedWaitWithoutRaiseEndsFalse) {
  WakeFlag flag;
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(flag.wait(20ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
}

TEST(WakeFlag, RaiseFromAnotherThreadWakesEveryTime) {
  WakeFlag there;
  WakeFlag back;
  std::atomic<int> seen{0};
  std::thread other([&] {
    for (int i = 0; i < 1000; ++i) {
      ASSERT_TRUE(there.wait());
      ++seen;
      back.raise();
    }
  });
  // Each raise of there is answered through back before the next, so no two raises can merge and
  // each one must wake the other thread.
  for (int i = 0; i < 1000; ++i) {
    there.raise();
    ASSERT_TRUE(back.wait(10s));
  }
  other.join();
  EXPECT_EQ(seen.load(), 1000);
}

}  // namespace
}  // namespace keplux
