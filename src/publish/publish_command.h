// `app publish PATH [--chunks]`: bundle, resolve the app, upload, confirm and verify.
#pragma once

#include <string>

#include "app/app_options.h"
#include "app/console.h"
#include "platform/result.h"

namespace keplux {

// `path` is a folder or a ZIP file as typed; `chunks` forces the resumable upload session.
Result<void> run_app_publish(const AppOptions& options, const std::string& path, bool chunks,
                             Console& console = standard_console());

}  // namespace keplux
