/*
 * Resolves the session context and then the storage paths, returning the first failure; the
 * base-URL filter points into `options`, so `options` must outlive the result.
 */
#include "app_context.h"

#include "store/session_context.h"

namespace keplux {

Result<AppContext> resolve_app_context(const AppOptions& options) {
  auto session = session_context(view_of(options.session));
  if (!session) return fail(session.error());
  auto paths = storage_paths();
  if (!paths) return fail(paths.error());
  return AppContext{std::move(*session), std::move(*paths),
                    options.base_url ? &*options.base_url : nullptr};
}

}  // namespace keplux
