// The lifetime text apps are created and renewed with: 1 to 8 digits without a leading zero and
// one unit, "h" (hours), "d" (days) or "mo" (months). It is sent to the platform as it is.
#pragma once

#include <string_view>

namespace keplux {

bool valid_lifetime_text(std::string_view text);

}  // namespace keplux
