// `app info`, `app use` and `app unselect`.
#include "app_commands.h"
#include "app_context.h"
#include "app_details.h"
#include "app_output.h"
#include "app_trust.h"
#include "store/app_lookup.h"
#include "store/labels.h"
#include "store/selection.h"
#include "store/session_context.h"

namespace keplux {
namespace {

// Whether the session (if any) has this app selected.
Result<bool> is_selected(const AppContext& context, const StoredApp& app) {
  // Without a session there is nowhere a selection could be stored, so the app counts as
  // unselected.
  if (!context.session) return false;
  auto selection = read_selection(context.paths, *context.session);
  if (!selection) return fail(selection.error());
  // The outer optional is the read result; the inner one is empty when the session has nothing
  // selected. The match is made by selection key, so an equal ID on another base URL does not
  // count.
  return *selection && **selection == selection_key(app);
}

}  // namespace

// Looks up the app by name or ID within the base URL filter, fetches its live details, then prints
// them with its local label and selection state.
Result<void> run_app_info(const AppOptions& options, Console& console) {
  auto context = resolve_app_context(options);
  if (!context) return fail(context.error());
  auto app = lookup_app(context->paths, view_of(options.app), view_of(context->session),
                        context->base_url_filter);
  if (!app) return fail(app.error());
  // Details are fetched before the label and selection are read, so a failed fetch prints nothing.
  auto summary = fetch_app_details(*app, DetailsVariant::kInfo);
  if (!summary) return fail(summary.error());
  auto label = label_for(context->paths, *app);
  if (!label) return fail(label.error());
  auto selected = is_selected(*context, *app);
  if (!selected) return fail(selected.error());
  print_app_summary(console, *summary, *label, /*is_new=*/false, *selected, options.json);
  return {};
}

Result<void> run_app_use(const AppOptions& options, Console& console) {
  auto context = resolve_app_context(options);
  if (!context) return fail(context.error());
  auto app = lookup_app(context->paths, view_of(options.app), view_of(context->session),
                        context->base_url_filter);
  if (!app) return fail(app.error());
  // The lookup and the saved-record check run before the session test, so a missing or failing app
  // is reported even when there is no session.
  if (auto checked = check_saved_app(*app); !checked) return fail(checked.error());
  if (!context->session) {
    return fail("No terminal session is available. Add --session NAME to remember this selection");
  }
  if (auto written = write_selection(context->paths, *context->session, selection_key(*app));
      !written) {
    return fail(written.error());
  }
  if (options.json) {
    console.out(json_line(nlohmann::json{
        {"appId", app->app_id}, {"canonicalUrl", app->canonical_url}, {"selected", true}}));
  } else {
    console.out("Using this app.\n\n" + app->canonical_url + "\n\nApp: " + app->app_id + "\n");
  }
  return {};
}

// Needs only the session and the storage paths, so clearing does not depend on any app being saved
// or found.
Result<void> run_app_unselect(const AppOptions& options, Console& console) {
  auto session = session_context(view_of(options.session));
  if (!session) return fail(session.error());
  if (!*session) {
    return fail("No terminal session is available. Add --session NAME to clear that selection");
  }
  auto paths = storage_paths();
  if (!paths) return fail(paths.error());
  // Only this session's selection is removed; saved apps and keys are left as they are.
  if (auto cleared = clear_selection(*paths, **session); !cleared) return fail(cleared.error());
  if (options.json) {
    console.out(json_line(nlohmann::json{{"appId", nullptr}, {"selected", false}}));
  } else {
    console.out("No app selected for this session.\nSaved apps and keys are unchanged.\n");
  }
  return {};
}

}  // namespace keplux
