// Finding "the app" a command acts on: the one named with --app, else the session's selection,
// else (for publishing and `app serve` only) a new app created, saved and selected on the spot.
#pragma once

#include "console.h"
#include "app/app_options.h"
#include "platform/result.h"
#include "store/app_store.h"

namespace keplux {

// Resolves the app and checks its record before anyone sends its key. With `allow_create` and no
// --app, a session without a selection gets a new app; a pending marker from an earlier
// automatic creation that did not finish blocks that, so an interrupted creation is never
// silently followed by a second one. Creation prints nothing itself.
Result<StoredApp> ensure_app(const AppOptions& options, bool allow_create,
                             Console& console = standard_console());

}  // namespace keplux
