// `keplux tui`: the full-screen browser of the apps saved on this device.
#pragma once

#include "app/app_options.h"
#include "platform/result.h"

namespace keplux {

// Runs the interface until the user quits; the terminal is restored before this returns,
// whatever happened. Failures before the screen changes leave the terminal untouched.
Result<void> run_tui(const AppOptions& options);

// Whether the screen may use colour: not when NO_COLOR is set to anything, nor when TERM is
// unset, empty, or names a terminal without colour (dumb, vt100-like).
bool colour_allowed(const char* no_color, const char* term);

}  // namespace keplux
