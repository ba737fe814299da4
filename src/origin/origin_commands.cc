#include "origin/origin_commands.h"

#include "app/app_context.h"
#include "app/create_app.h"
#include "app/ensure_app.h"
#include "origin/routes.h"
#include "store/selection.h"

namespace keplux {
namespace {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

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

Result<void> not_in_this_build() {
  return fail("This command isn't available in this build yet");
}

}  // namespace

Result<void> run_origin_command(const OriginAction& action, const AppOptions& options,
                                Console& console) {
  return std::visit(
      Overloaded{
          [&](const origin_action::Add& a) { return run_add(a, options, console); },
          [&](const origin_action::List&) { return run_list(options, console); },
          [&](const origin_action::Remove& a) { return run_remove(a, options, console); },
          [&](const auto&) { return not_in_this_build(); },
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
