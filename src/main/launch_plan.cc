#include "main/launch_plan.h"

#include "platform/overloaded.h"
#include "request/request_args.h"

namespace keplux {
namespace {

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
            if (auto* serve = std::get_if<origin_action::Serve>(&c.action)) {
              plan.read_only.push_back(serve->folder);
            } else if (auto* app_serve = std::get_if<origin_action::AppServe>(&c.action)) {
              plan.read_only.push_back(app_serve->folder);
            }
            return plan;
          },
          [](const command::AppNew&) { return store_only(); },
          [](const command::AppInfo&) { return store_only(); },
          [](const command::AppUse&) { return store_only(); },
          [](const command::AppUnselect&) { return store_only(); },
          [](const command::AppExpires&) { return store_only(); },
          [](const command::AppList&) { return store_only(); },
          [](const command::AppLabel&) { return store_only(); },
          [](const command::Tui&) { return store_only(); },
          [](const command::SandboxStatus&) { return store_only(); },
      },
      command);
}

}  // namespace keplux
