#include "main/cli.h"

#include <cstdlib>
#include <string>
#include <vector>

#include "main/dispatch.h"
#include "main/parse.h"
#include "platform/output.h"

namespace keplux {

int run_main(int argc, char** argv) {
  ignore_broken_pipes();

  // Collect the arguments without the program name.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);

  // The global sandbox option comes first; a bad one is a usage error.
  auto sandbox = parse_sandbox_option(std::move(args), std::getenv("KEPLUX_SANDBOX"));
  if (!sandbox) {
    write_stderr_line(sandbox.error());
    return finish_output(2);
  }

  // One command, or a usage error before anything touches the disk or the network.
  auto command = parse_command(sandbox->rest);
  if (!command) {
    write_stderr_line(command.error());
    return finish_output(2);
  }

  // A result that could not be written is a failure, whatever the command said.
  return finish_output(run_command(*command, sandbox->mode, sandbox->rest));
}

}  // namespace keplux
