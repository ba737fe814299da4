// The `app` commands that create, inspect, select, list and label apps and change their online
// lifetime. Each prints its result and returns success, or returns the one message to show.
#pragma once

#include <optional>
#include <string>

#include "console.h"
#include "app/app_options.h"
#include "platform/result.h"

namespace keplux {

// `app new`: creates, saves and selects an app, then suggests what to do next.
Result<void> run_app_new(const AppOptions& options, Console& console = standard_console());

// `app info`: the app's live details with its local labels.
Result<void> run_app_info(const AppOptions& options, Console& console = standard_console());

// `app use APP` (the APP argument arrives in options.app): selects it for this session.
Result<void> run_app_use(const AppOptions& options, Console& console = standard_console());

// `app unselect`: clears this session's selection; saved apps are untouched.
Result<void> run_app_unselect(const AppOptions& options, Console& console = standard_console());

// `app list`: every saved app with its labels, the selected one marked.
Result<void> run_app_list(const AppOptions& options, Console& console = standard_console());

// `app name|title|notes [TEXT]`: shows the label, or sets it (empty text clears it).
Result<void> run_app_label(const AppOptions& options, LabelField field,
                           const std::optional<std::string>& text,
                           Console& console = standard_console());

// `app expires DURATION|never` (nothing = never): changes the online lifetime once, recorded
// privately before the change is sent.
Result<void> run_app_expires(const AppOptions& options, const std::optional<std::string>& lifetime,
                             Console& console = standard_console());

}  // namespace keplux
