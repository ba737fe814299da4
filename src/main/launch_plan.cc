/*
 * Maps each command to the host access it needs when it runs in the sandbox. The visitor gives the
 * texts, the catalog and health an empty plan. Every other command starts from store_only and adds
 * the paths it reads or writes: a request's body file and output folder, a published path, an
 * origin's served folder and, for route-serving actions, a deferred lookup of saved route folders.
 * The TUI also asks for the full screen.
 */
#include "main/launch_plan.h"

#include "origin/origin_commands.h"
#include "platform/overloaded.h"
#include "request/request_args.h"

namespace keplux {
namespace {

// The base plan for commands that use the local store and nothing else on the host.
LaunchPlan store_only() {
  LaunchPlan plan;
  plan.uses_store = true;
  return plan;
}

}  // namespace

LaunchPlan launch_plan(const Command& command) {
  return std::visit(
      Overloaded{
          // The texts, the health check and the catalog touch nothing on the host.
          [](const command::Welcome&) { return LaunchPlan{}; },
          [](const command::Help&) { return LaunchPlan{}; },
          [](const command::RequestHelp&) { return LaunchPlan{}; },
          [](const command::TuiHelp&) { return LaunchPlan{}; },
          [](const command::Version&) { return LaunchPlan{}; },
          [](const command::Catalog&) { return LaunchPlan{}; },
          [](const command::Health&) { return LaunchPlan{}; },
          [](const command::Request& c) {
            LaunchPlan plan = store_only();
            plan.body_file = request_body_file(c.options);
            plan.output_folder = request_output_folder(c.options);
            return plan;
          },
          [](const command::AppPublish& c) {
            LaunchPlan plan = store_only();
            plan.read_only.push_back(c.path);
            return plan;
          },
          [](const command::Origin& c) {
            LaunchPlan plan = store_only();
            // Copied so the lambdas below own their options instead of referring into the command.
            const AppOptions options = c.options;
            if (auto* serve = std::get_if<origin_action::Serve>(&c.action)) {
              plan.read_only.push_back(serve->folder);
            } else if (std::holds_alternative<origin_action::Run>(c.action)) {
              // Kept as a callable, so the saved route folders are looked up when the plan calls
              // it rather than now. Run passes false here, while AppServe passes true.
              plan.route_folders = [options] { return route_folder_paths(options, false); };
            } else if (auto* app_serve = std::get_if<origin_action::AppServe>(&c.action)) {
              // Without --app, a session with no selected app simply serves no saved routes.
              plan.read_only.push_back(app_serve->folder);
              plan.route_folders = [options] { return route_folder_paths(options, true); };
            }
            // Add, List and Remove match none of the branches above and keep the store-only plan.
            return plan;
          },
          [](const command::AppNew&) { return store_only(); },
          [](const command::AppInfo&) { return store_only(); },
          [](const command::AppUse&) { return store_only(); },
          [](const command::AppUnselect&) { return store_only(); },
          [](const command::AppExpires&) { return store_only(); },
          [](const command::AppList&) { return store_only(); },
          [](const command::AppLabel&) { return store_only(); },
          [](const command::Tui&) {
            LaunchPlan plan = store_only();
            plan.full_screen = true;
            return plan;
          },
          [](const command::SandboxStatus&) { return store_only(); },
      },
      command);
}

}  // namespace keplux
