/*
 * Table tests for the two parsers the supervisor uses to find the command inside the container.
 */
#include "sandbox/supervisor.h"

#include <gtest/gtest.h>

namespace keplux {
namespace {

TEST(Supervisor, ReadsTheContainerProcessFromBwrapsStartupObject) {
  struct Case {
    const char* text;
    int pid;
  } cases[] = {
      {"{\n    \"child-pid\": 16028,\n    \"mnt-namespace\": 4026532175\n}\n", 16028},
      {R"({"child-pid": 2})", 2},
      {R"({"child-pid": 2147483647})", 2147483647},
      {R"({"child-pid": 1})", 0},
      {R"({"child-pid": 2147483648})", 0},
      {R"({"child-pid": -5})", 0},
      {R"({"child-pid": "42"})", 0},
      {R"({"child-pid": 4.5})", 0},
      {R"({"child-pid": 16)", 0},  // not complete yet
      {R"([16028])", 0},
      {"", 0},
  };
  // Only whole integers from 2 to 2147483647 are taken; 1, negatives, overflow, strings,
  // fractions, arrays, truncated and empty text all give 0.
  for (const Case& c : cases) EXPECT_EQ(startup_child_pid(c.text), c.pid) << c.text;
}

TEST(Supervisor, ForwardsToTheFirstChildListed) {
  struct Case {
    const char* text;
    int pid;
  } cases[] = {
      {"4242 ", 4242}, {"17 99 ", 17}, {"  8\n", 8}, {"", 0}, {"1 ", 0}, {"0", 0}, {"x1 ", 0},
      {"12x ", 0},
  };
  // Leading whitespace is skipped and only the first token counts; a token with any non-digit, or
  // a value of 0 or 1, gives 0.
  for (const Case& c : cases) EXPECT_EQ(first_child_pid(c.text), c.pid) << c.text;
}

}  // namespace
}  // namespace keplux
