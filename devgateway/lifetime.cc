/*
 * Parses lifetime texts into a count and a unit, adds them to a time, and formats times as RFC
 * 3339 UTC. expiry_after refuses any result past the last second a four-digit year can write, so
 * format_rfc3339 always gets a year it can print.
 */
#include "lifetime.h"

#include <ctime>

namespace keplux::devgw {
namespace {

// 9999-12-31T23:59:59Z, the last second a four-digit year can write.
constexpr int64_t kLastExpressibleSecond = 253402300799;

constexpr char kBadLifetime[] =
    "expiresIn must be 1 to 8 digits without a leading zero followed by h, d or mo";

bool is_leap(int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int days_in_month(int64_t year, int month) {  // month 0-11
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 1 && is_leap(year) ? 29 : kDays[month];
}

}  // namespace

Result<Lifetime> parse_lifetime(std::string_view text) {
  size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  // At most 8 digits keeps count at 99999999 or less, well inside uint32_t.
  if (digits == 0 || digits > 8 || text[0] == '0') return fail(kBadLifetime);
  std::string_view unit = text.substr(digits);
  Lifetime out;
  for (size_t i = 0; i < digits; ++i) out.count = out.count * 10 + uint32_t(text[i] - '0');
  if (unit == "h") {
    out.unit = LifetimeUnit::kHours;
  } else if (unit == "d") {
    out.unit = LifetimeUnit::kDays;
  } else if (unit == "mo") {
    out.unit = LifetimeUnit::kMonths;
  } else {
    return fail(kBadLifetime);
  }
  return out;
}

Result<int64_t> expiry_after(int64_t now, Lifetime lifetime) {
  int64_t result = 0;
  if (lifetime.unit != LifetimeUnit::kMonths) {
    int64_t step = lifetime.unit == LifetimeUnit::kHours ? 3600 : 86400;
    // Even 99999999 days is about 8.6e12 seconds, far inside int64_t; the range check below
    // refuses such a result.
    result = now + int64_t(lifetime.count) * step;
  } else {
    time_t t = static_cast<time_t>(now);
    struct tm parts {};
    gmtime_r(&t, &parts);
    // Counts months since 1900; e.g. Jan 2027 plus 1mo is 127*12 + 0 + 1 = 1525, which gives year
    // 127 and month 1, February.
    int64_t months = int64_t(parts.tm_year) * 12 + parts.tm_mon + lifetime.count;
    int64_t year = months / 12;  // years since 1900
    int month = static_cast<int>(months % 12);
    // Checked before the year is narrowed to int for tm_year.
    if (year + 1900 > 9999) return fail("expiresIn reaches past the year 9999");
    parts.tm_year = static_cast<int>(year);
    parts.tm_mon = month;
    int last = days_in_month(year + 1900, month);
    // The time of day is kept; Jan 31 plus 1mo in 2027 clamps day 31 to 28.
    if (parts.tm_mday > last) parts.tm_mday = last;
    result = static_cast<int64_t>(timegm(&parts));
  }
  if (result > kLastExpressibleSecond) return fail("expiresIn reaches past the year 9999");
  return result;
}

std::string format_rfc3339(int64_t seconds) {
  time_t t = static_cast<time_t>(seconds);
  struct tm parts {};
  gmtime_r(&t, &parts);
  char buf[32];
  // A four-digit year gives 20 characters, which fit the buffer.
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return buf;
}

}  // namespace keplux::devgw
