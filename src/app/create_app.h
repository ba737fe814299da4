// Creating an app on the platform. The reply carries the only copy of the management key, so the
// request is never repeated, a private recovery file exists before it leaves, the raw reply goes
// into that file before anything else is done with it, and every later failure names the file.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app_summary.h"
#include "console.h"
#include "app/app_options.h"
#include "http/headers.h"
#include "platform/base_url.h"
#include "platform/result.h"
#include "store/app_store.h"
#include "store/storage_paths.h"

namespace keplux {

struct CreationResult {
  StoredApp app;
  AppSummary summary;
  bool selected = false;  // selected for the session context
};

// Creates an app through `options.base_url` (else the default gateway) with `options.expires_in`,
// saves it in the app store and, when there is a session context, selects it there. Notices that
// do not end the creation (selection failed, recovery copy kept) go to `console.err`.
Result<CreationResult> create_app(const AppOptions& options, const StoragePaths& paths,
                                  const std::optional<std::string>& context,
                                  Console& console = standard_console());

// The `retry-after` digits worth repeating to the user: 1 to 9 ASCII digits, else nothing.
std::optional<std::string> retry_after_hint(const HeaderList& headers);

// The options appended to suggested follow-up commands: " --app ID" when the command named its
// app or there is no session, " --session NAME" for a named session, nothing for a terminal; then
// " --base-url 'URL'" (one shell word) when the app is not on the default gateway.
std::string next_steps_hint(const AppOptions& options, const StoredApp& app,
                            const std::optional<std::string>& context);

// `text` inside single quotes for a POSIX shell, each ' written as '\''.
std::string shell_single_quote(std::string_view text);

}  // namespace keplux
