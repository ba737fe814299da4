/*
 * Checks format against exact lines: 50 MiB of 100 MiB in 2 s gives 25.0 MiB/s and 50 MiB left at
 * that rate, so "ETA 0:02". A zero total reads 100% with no ETA, because the rate is zero.
 */
#include "publish/progress_line.h"

#include <gtest/gtest.h>

namespace keplux {
namespace {

TEST(ProgressLine, ShowsBytesOfTotalRateAndTimeLeft) {
  struct Case {
    std::uint64_t done;
    std::optional<std::uint64_t> total;
    double seconds;
    std::string line;
  } cases[] = {
      {50u << 20, 100u << 20, 2.0, "Uploading  50.0 MiB / 100.0 MiB  50%  25.0 MiB/s  ETA 0:02"},
      {512, 2048, 0.0, "Uploading  512 B / 2.0 KiB  25%"},
      {3u << 30, std::nullopt, 100.0, "Uploading  3.0 GiB  30.7 MiB/s"},
      {0, 0, 1.0, "Uploading  0 B / 0 B  100%  0 B/s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ProgressLine::format("Uploading", c.done, c.total, c.seconds), c.line);
  }
}

}  // namespace
}  // namespace keplux
