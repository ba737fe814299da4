#include "origin/origin_commands.h"

#include "app/app_context.h"
#include "app/create_app.h"
#include "app/ensure_app.h"
#include "files/folder.h"
#include "origin/relay.h"
#include "origin/routes.h"
#include "platform/overloaded.h"
#include "platform/utf8.h"
#include "store/selection.h"

namespace keplux {
namespace {

std::string compact_line(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

// The app an editing action works on (never created here) and where its routes live.
struct Resolved {
  AppContext context;
  StoredApp app;
};

Result<Resolved> resolve(const AppOptions& options, Console& console) {
  auto context = resolve_app_context(options);
  if (!context) return fail(context.error());
  auto app = ensure_app(options, /*allow_create=*/false, console);
  if (!app) return fail(app.error());
  return Resolved{std::move(*context), std::move(*app)};
}

// `add` and `serve` once the route is built: store it and say so.
Result<void> store_new_route(const AppOptions& options, const Resolved& r, const Route& route,
                             Console& console) {
  auto stored = update_routes(r.context.paths, r.app, [&](std::vector<Route> routes) {
    return insert_route(std::move(routes), route);
  });
  if (!stored) return fail(stored.error());
  if (options.json) {
    console.out(compact_line({{"appId", r.app.app_id}, {"route", route_json(route)}}));
  } else {
    console.out("Route added.\n\n" + route.id + "  " + route.prefix +
                "\n\nNext: keplux origin run" +
                next_steps_hint(options, r.app, r.context.session) + "\n");
  }
  return {};
}

Result<void> run_add(const origin_action::Add& add, const AppOptions& options, Console& console) {
  auto r = resolve(options, console);
  if (!r) return fail(r.error());
  auto prefix = normalize_prefix(add.route);
  if (!prefix) return fail(prefix.error());
  auto url = check_loopback_target(add.target);
  if (!url) return fail(url.error());
  auto id = new_rule_id();
  if (!id) return fail(id.error());
  return store_new_route(options, *r, Route{std::move(*id), std::move(*prefix), Http{*url}},
                         console);
}

Result<void> run_list(const AppOptions& options, Console& console) {
  auto r = resolve(options, console);
  if (!r) return fail(r.error());
  auto routes = load_routes(r->context.paths, r->app);
  if (!routes) return fail(routes.error());
  if (options.json) {
    console.out(compact_line({{"appId", r->app.app_id}, {"routes", routes_json(*routes)}}));
    return {};
  }
  if (routes->empty()) {
    console.out("No local Origin routes yet.\n");
    return {};
  }
  std::string text;
  for (const Route& route : *routes) {
    const auto* folder = std::get_if<Folder>(&route.target);
    text += route.id + "  " + route.prefix + "  " +
            (folder ? "folder " + folder->path : std::get<Http>(route.target).url) + "\n";
  }
  console.out(text);
  return {};
}

Result<void> run_remove(const origin_action::Remove& remove, const AppOptions& options,
                        Console& console) {
  auto r = resolve(options, console);
  if (!r) return fail(r.error());
  auto removed = update_routes(
      r->context.paths, r->app, [&](std::vector<Route> routes) -> Result<std::vector<Route>> {
        if (std::erase_if(routes, [&](const Route& x) { return x.id == remove.rule_id; }) == 0) {
          return fail("That local Origin route wasn't found");
        }
        return routes;
      });
  if (!removed) return fail(removed.error());
  console.out(options.json
                  ? compact_line({{"appId", r->app.app_id}, {"removed", remove.rule_id}})
                  : std::string("Route removed.\n"));
  return {};
}

// A folder target: where the folder resolves now, which must be a real folder with a UTF-8 path.
Result<std::string> resolve_folder(const std::string& folder) {
  auto handle = open_selected_folder(folder);
  if (!handle) return fail(handle.error());
  if (!is_valid_utf8(handle->path)) return fail("Folder paths must be UTF-8");
  return std::move(handle->path);
}

Result<void> run_serve(const origin_action::Serve& serve, const AppOptions& options,
                       Console& console) {
  auto r = resolve(options, console);
  if (!r) return fail(r.error());
  auto prefix = normalize_prefix(serve.route);
  if (!prefix) return fail(prefix.error());
  auto folder = resolve_folder(serve.folder);
  if (!folder) return fail(folder.error());
  auto id = new_rule_id();
  if (!id) return fail(id.error());
  return store_new_route(options, *r,
                         Route{std::move(*id), std::move(*prefix), Folder{std::move(*folder)}},
                         console);
}

Result<void> run_run(const AppOptions& options, Console& console) {
  auto r = resolve(options, console);
  if (!r) return fail(r.error());
  return run_origin(r->app, r->context.paths, options.json, console);
}

// `app serve FOLDER`: the folder becomes the root route (kept as it is when it already is),
// then the relay runs. A bad folder fails before an app can be created for it.
Result<void> run_app_serve(const origin_action::AppServe& serve, const AppOptions& options,
                           Console& console) {
  auto handle = open_selected_folder(serve.folder);
  if (!handle) return fail(handle.error());
  auto context = resolve_app_context(options);
  if (!context) return fail(context.error());
  auto app = ensure_app(options, /*allow_create=*/true, console);
  if (!app) return fail(app.error());
  if (!is_valid_utf8(handle->path)) return fail("Folder paths must be UTF-8");
  auto id = new_rule_id();
  if (!id) return fail(id.error());
  Route root{std::move(*id), "/", Folder{handle->path}};
  auto stored = update_routes(
      context->paths, *app, [&](std::vector<Route> routes) -> Result<std::vector<Route>> {
        for (const Route& route : routes) {
          if (route.prefix != "/") continue;
          if (route.target == Target{Folder{handle->path}}) return routes;
          return fail("A different root route is already configured; remove it before "
                      "replacing it");
        }
        routes.push_back(root);
        return routes;
      });
  if (!stored) return fail(stored.error());
  return run_origin(*app, context->paths, options.json, console);
}

}  // namespace

Result<void> run_origin_command(const OriginAction& action, const AppOptions& options,
                                Console& console) {
  return std::visit(
      Overloaded{
          [&](const origin_action::Add& a) { return run_add(a, options, console); },
          [&](const origin_action::List&) { return run_list(options, console); },
          [&](const origin_action::Remove& a) { return run_remove(a, options, console); },
          [&](const origin_action::Serve& a) { return run_serve(a, options, console); },
          [&](const origin_action::Run&) { return run_run(options, console); },
          [&](const origin_action::AppServe& a) { return run_app_serve(a, options, console); },
      },
      action);
}

Result<std::vector<std::string>> route_folder_paths(const AppOptions& options,
                                                    bool allow_unselected) {
  auto context = resolve_app_context(options);
  if (!context) return fail(context.error());
  if (allow_unselected && !options.app) {
    if (!context->session) return std::vector<std::string>{};
    auto selection = read_selection(context->paths, *context->session);
    if (!selection) return fail(selection.error());
    if (!*selection) return std::vector<std::string>{};
  }
  auto app = ensure_app(options, /*allow_create=*/false);
  if (!app) return fail(app.error());
  auto routes = load_routes(context->paths, *app);
  if (!routes) return fail(routes.error());
  std::vector<std::string> folders;
  for (const Route& route : *routes) {
    if (const auto* folder = std::get_if<Folder>(&route.target)) folders.push_back(folder->path);
  }
  return folders;
}

}  // namespace keplux
