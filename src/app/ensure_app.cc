/*
 * Returns the app a command should act on. It creates one only when creation is allowed, no app
 * was named, and there is a session. The session lock makes the later steps run one at a time per
 * session. A pending marker is written before create_app, rewritten with the app's ID and base URL
 * once it is saved, and cleared only after selection succeeds. A marker left behind therefore
 * stops later runs from creating a replacement.
 */
#include "ensure_app.h"

#include "app_context.h"
#include "app_trust.h"
#include "create_app.h"
#include "store/app_lookup.h"
#include "store/private_lock.h"
#include "store/recovery.h"
#include "store/selection.h"

namespace keplux {
namespace {

// Any app returned here has passed check_saved_app, whether it was looked up or just created.
Result<StoredApp> checked(Result<StoredApp> app) {
  if (!app) return app;
  if (auto valid = check_saved_app(*app); !valid) return fail(valid.error());
  return app;
}

}  // namespace

Result<StoredApp> ensure_app(const AppOptions& options, bool allow_create, Console& console) {
  auto resolved = resolve_app_context(options);
  if (!resolved) return fail(resolved.error());
  const std::optional<std::string>& context = resolved->session;
  const StoragePaths& paths = resolved->paths;
  const BaseUrl* filter = resolved->base_url_filter;

  // With creation disallowed or an app named, only a lookup is done, filtered by the resolved base
  // URL.
  if (!allow_create || options.app) {
    return checked(lookup_app(paths, view_of(options.app), view_of(context), filter));
  }

  if (!context) {
    return fail("For automatic app creation without a terminal, add --session NAME; or choose an "
                "existing --app APP_ID");
  }
  const std::string& session = *context;
  // Held to the end, so two runs in one session never both decide to create.
  auto lock = lock_session(paths, session);
  if (!lock) return fail(lock.error());

  auto selection = read_selection(paths, session);
  if (!selection) return fail(selection.error());
  // An existing selection wins, and no creation is attempted.
  if (*selection) return checked(lookup_app(paths, std::nullopt, session, filter));

  auto pending = pending_marker_present(paths, session);
  if (!pending) return fail(pending.error());
  // A marker left by an earlier run means its outcome is unknown, so creation is refused rather
  // than risking a second app.
  if (*pending) {
    return fail("An earlier automatic app creation didn't finish cleanly. Inspect the private "
                "recovery files, then use app use APP_ID --session NAME; a replacement was not "
                "created");
  }
  if (auto marked = write_pending_marker(paths, session, pending_marker_creating()); !marked) {
    return fail(marked.error());
  }
  auto created = create_app(options, paths, context, console);
  if (!created) return fail(created.error());
  const StoredApp& app = created->app;
  if (auto marked = write_pending_marker(paths, session,
                                         pending_marker_saved(app.app_id, app.base_url));
      !marked) {
    return fail(marked.error());
  }
  // If selection failed, the saved marker stays, and the next run in this session refuses to
  // create again.
  if (!created->selected) {
    return fail("The app was saved but couldn't be selected. Use app use " + app.app_id +
                " before trying again");
  }
  if (auto cleared = clear_pending_marker(paths, session); !cleared) {
    return fail(cleared.error());
  }
  return checked(app);
}

}  // namespace keplux
