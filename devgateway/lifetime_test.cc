/*
 * Checks the lifetime grammar case by case, then expiry from a fixed time at the end of January,
 * where month arithmetic must clamp the day.
 */
#include "lifetime.h"

#include <gtest/gtest.h>

namespace keplux::devgw {
namespace {

// 2027-01-31T10:00:00Z
constexpr int64_t kJan31 = 1801389600;

TEST(Lifetime, ParsesTheDurationGrammar) {
  struct Case {
    const char* text;
    bool ok;
  };
  // Eight digits pass and nine fail; a zero count, a leading zero, an upper-case unit, a trailing
  // space, a sign, a fraction and unknown units are refused.
  const Case cases[] = {{"6h", true},   {"7d", true},    {"3mo", true},  {"99999999d", true},
                        {"0d", false},  {"07d", false},  {"1w", false},  {"1.5d", false},
                        {"123456789h", false}, {"d", false}, {"", false}, {"7D", false},
                        {"7mo ", false}, {"-1d", false}, {"7m", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_lifetime(c.text).has_value(), c.ok);
  }
}

TEST(Lifetime, ComputesExpiryAndFormatsIt) {
  struct Case {
    const char* text;
    const char* expected;  // null: refused
  };
  // 87000 months is 7250 years, so 2027 becomes 9277 in the same month; 13 months lands on
  // February 2028, a leap year, hence the 29th.
  const Case cases[] = {
      {"6h", "2027-01-31T16:00:00Z"},
      {"7d", "2027-02-07T10:00:00Z"},
      {"1mo", "2027-02-28T10:00:00Z"},  // clamped to the end of February
      {"13mo", "2028-02-29T10:00:00Z"},  // leap year
      {"12mo", "2028-01-31T10:00:00Z"},
      {"99999999d", nullptr},            // past the year 9999
      {"99999999mo", nullptr},
      {"87000mo", "9277-01-31T10:00:00Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<Lifetime> lifetime = parse_lifetime(c.text);
    ASSERT_TRUE(lifetime);
    Result<int64_t> at = expiry_after(kJan31, *lifetime);
    if (c.expected) {
      ASSERT_TRUE(at) << at.error();
      EXPECT_EQ(format_rfc3339(*at), c.expected);
    } else {
      ASSERT_FALSE(at);
      EXPECT_EQ(at.error(), "expiresIn reaches past the year 9999");
    }
  }
}

}  // namespace
}  // namespace keplux::devgw
