/*
 * Turns one parsed command into the process exit status. run_command first builds the command's
 * launch plan and hands it to the sandbox launcher. If the launcher already ran the command, its
 * status is returned as is. Otherwise a visitor over the command variant calls the matching
 * handler. Fixed texts, the catalog and sandbox status always give 0, and the health check gives
 * its own status. The remaining handlers return a Result that finish turns into 0, or into 1 with
 * the error on standard error.
 */
#include "main/dispatch.h"

#include "app/app_commands.h"
#include "catalog/catalog.h"
#include "main/health.h"
#include "main/launch_plan.h"
#include "main/texts.h"
#include "origin/origin_commands.h"
#include "platform/output.h"
#include "platform/overloaded.h"
#include "platform/result.h"
#include "publish/publish_command.h"
#include "request/run_request.h"
#include "sandbox/launcher.h"
#include "sandbox/sandbox_status.h"
#include "tui/tui.h"

namespace keplux {
namespace {

// Shared by every handler that reports through Result<void>, so all of them print their error the
// same way and exit with the same status.
int finish(const Result<void>& outcome) {
  if (outcome) return 0;
  write_stderr_line(outcome.error());
  return 1;
}

}  // namespace

int run_command(const Command& command, SandboxMode mode, const std::vector<std::string>& rest) {
  // The sandbox launcher decides where the command runs.
  auto launch = prepare_run(launch_plan(command), mode, rest);
  // A launch that fails stops here with status 1, before any handler runs.
  if (!launch) {
    write_stderr_line(launch.error());
    return 1;
  }
  // Ran means the launcher executed the command itself and its status is final. Any other
  // alternative means the handler runs in this process.
  if (auto* ran = std::get_if<launch::Ran>(&*launch)) return ran->status;

  // Overloaded needs a lambda for each alternative of Command, so a new command without a case
  // here does not compile. The comma expressions print a text and yield 0 whether or not the write
  // succeeded.
  return std::visit(
      Overloaded{
          [](const command::Welcome&) { return write_stdout(kWelcomeText), 0; },
          [](const command::Help&) { return write_stdout(kUsageText), 0; },
          [](const command::RequestHelp&) { return write_stdout(kRequestUsageText), 0; },
          [](const command::TuiHelp&) { return write_stdout(kTuiUsageText), 0; },
          [](const command::Version&) { return write_stdout(kVersionText), 0; },
          [](const command::Catalog& c) { return run_catalog(c.json), 0; },
          [](const command::SandboxStatus& c) { return run_sandbox_status(c.json), 0; },
          [](const command::Health& c) { return run_health(c.base_url, c.json); },
          [](const command::AppNew& c) { return finish(run_app_new(c.options)); },
          [](const command::AppInfo& c) { return finish(run_app_info(c.options)); },
          [](const command::AppUse& c) { return finish(run_app_use(c.options)); },
          [](const command::AppUnselect& c) { return finish(run_app_unselect(c.options)); },
          [](const command::AppList& c) { return finish(run_app_list(c.options)); },
          [](const command::AppLabel& c) {
            return finish(run_app_label(c.options, c.field, c.text));
          },
          [](const command::AppExpires& c) {
            return finish(run_app_expires(c.options, c.lifetime));
          },
          [](const command::Tui& c) { return finish(run_tui(c.options)); },
          [](const command::Origin& c) { return finish(run_origin_command(c.action, c.options)); },
          [](const command::Request& c) { return finish(run_request(c.options)); },
          [](const command::AppPublish& c) { return finish(run_app_publish(c.options, c.path, c.chunks)); },
      },
      command);
}

}  // namespace keplux

