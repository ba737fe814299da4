// The fault-injection control endpoint at /_keplux-dev/faults (only when the gateway was
// started with faults enabled): add a rule (POST), list them (GET), clear them (DELETE), and
// end every open event stream now (POST /_keplux-dev/faults/end-streams).
#pragma once

#include <string_view>

#include "context.h"

namespace keplux::devgw {

// `tail` is the path after /_keplux-dev/faults ("" or "/end-streams").
void handle_faults(Context& ctx, Call& call, std::string_view tail);

}  // namespace keplux::devgw
