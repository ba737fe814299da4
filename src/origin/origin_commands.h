// The `origin` command's actions (add, serve, list, remove, run) and `app serve`: editing and
// showing an app's local routes, then handing over to the relay for `run`.
#pragma once

#include <string>
#include <vector>

#include "app/app_options.h"
#include "app/console.h"
#include "origin/origin_action.h"
#include "platform/result.h"

namespace keplux {

// Runs one action. `run` and `app serve` return only when the relay stops.
Result<void> run_origin_command(const OriginAction& action, const AppOptions& options,
                                Console& console = standard_console());

// The folder of every folder route of the app, in route order, for the sandbox to expose. With
// `allow_unselected` and no --app, a run without a session context or a session without a
// selected app has none instead of failing.
Result<std::vector<std::string>> route_folder_paths(const AppOptions& options,
                                                    bool allow_unselected);

}  // namespace keplux
