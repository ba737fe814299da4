// How an app's summary is shown: one compact JSON line, or the short text block that `app new`,
// `app info` and `app expires` share.
#pragma once

#include "app_summary.h"
#include "console.h"
#include "store/labels.h"

namespace keplux {

// Prints the summary. `label` adds `name` and `notes` when they are set (JSON members only then).
// A new app gets the welcome and key-saved lines; an existing one its status line.
void print_app_summary(Console& console, const AppSummary& summary, const Label& label,
                       bool is_new, bool selected, bool json);

}  // namespace keplux
