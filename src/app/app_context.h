// What every app command resolves first: its session context and the private directories.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/app_options.h"
#include "platform/result.h"
#include "store/storage_paths.h"

namespace keplux {

struct AppContext {
  std::optional<std::string> session;  // the session context text, e.g. "named-dinner"
  StoragePaths paths;
  const BaseUrl* base_url_filter = nullptr;  // --base-url, pointing into the options
};

// The session context from --session (or KEPLUX_SESSION, or the terminal), then the storage
// directories, in that order; the first failure is returned.
Result<AppContext> resolve_app_context(const AppOptions& options);

inline std::optional<std::string_view> view_of(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::string_view(*text);
}

}  // namespace keplux
