// Online lifetimes: the "6h" / "7d" / "3mo" texts apps are created and renewed with, and the
// RFC 3339 UTC timestamps the gateway reports.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace keplux::devgw {

enum class LifetimeUnit { kHours, kDays, kMonths };

struct Lifetime {
  uint32_t count = 0;
  LifetimeUnit unit = LifetimeUnit::kDays;
};

// One to eight digits without a leading zero, then exactly "h", "d" or "mo".
Result<Lifetime> parse_lifetime(std::string_view text);

// Seconds since the epoch `lifetime` after `now`. Months are calendar months (a day past the
// end of the target month is clamped to its last day). Fails past the year 9999, which an
// RFC 3339 timestamp can't express.
Result<int64_t> expiry_after(int64_t now, Lifetime lifetime);

// "2026-12-15T13:51:24Z".
std::string format_rfc3339(int64_t seconds);

}  // namespace keplux::devgw
