// A stand-in for keplux in the sandbox tests: it goes through the very same launcher as keplux
// (so it is re-run inside the container exactly as keplux would be) and then reports, from
// inside, what the command can see and do.
//
//   sandbox_probe [--sandbox=MODE] KEPLUX-COMMAND... :: ACTION...
//
// The keplux command decides the grants; the actions run where the command would run:
//   read PATH     "read PATH: ok" or the errno name (ENOENT, EACCES, ...)
//   write DIR     creates DIR/probe-written; "write DIR: ok" or the errno name
//   hostname      "hostname: NAME"
//   caps          "caps: " and the effective capability mask
//   bootstrap     "bootstrap: " and KEPLUX_INTERNAL_SANDBOX as received
//   sleep         "sleeping", then sleeps a minute with the default signal handling
//   sleep-deaf    the same, but ignoring SIGINT, SIGTERM, SIGHUP and SIGQUIT
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "main/launch_plan.h"
#include "main/parse.h"
#include "sandbox/launcher.h"

namespace {

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

std::string outcome(int result) {
  if (result >= 0) return "ok";
  const char* name = strerrorname_np(errno);
  return name != nullptr ? name : "error";
}

void run_action(const std::vector<std::string>& actions, std::size_t& i) {
  const std::string& action = actions[i];
  auto next = [&]() { return i + 1 < actions.size() ? actions[++i] : std::string(); };
  if (action == "read") {
    std::string path = next();
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    char byte;
    int result = fd < 0 ? -1 : static_cast<int>(::read(fd, &byte, 1));
    say("read " + path + ": " + outcome(result));
    if (fd >= 0) ::close(fd);
  } else if (action == "write") {
    std::string dir = next();
    int fd = ::open((dir + "/probe-written").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    say("write " + dir + ": " + outcome(fd));
    if (fd >= 0) ::close(fd);
  } else if (action == "hostname") {
    char name[256] = {};
    ::gethostname(name, sizeof name - 1);
    say(std::string("hostname: ") + name);
  } else if (action == "caps") {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.starts_with("CapEff:")) say("caps: " + line.substr(line.find_first_not_of(" \t", 7)));
    }
  } else if (action == "bootstrap") {
    const char* value = std::getenv("KEPLUX_INTERNAL_SANDBOX");
    say(std::string("bootstrap: ") + (value != nullptr ? value : "(unset)"));
  } else if (action == "sleep" || action == "sleep-deaf") {
    if (action == "sleep-deaf") {
      for (int number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) ::signal(number, SIG_IGN);
    }
    say("sleeping");
    for (int k = 0; k < 600; ++k) ::usleep(100'000);
  } else {
    say("unknown action " + action);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto sandbox = keplux::parse_sandbox_option(args, std::getenv("KEPLUX_SANDBOX"));
  if (!sandbox) return say(sandbox.error()), 2;
  auto split = std::find(sandbox->rest.begin(), sandbox->rest.end(), "::");
  std::vector<std::string> command_args(sandbox->rest.begin(), split);
  std::vector<std::string> actions(split == sandbox->rest.end() ? split : split + 1,
                                   sandbox->rest.end());
  auto command = keplux::parse_command(command_args);
  if (!command) return say(command.error()), 2;

  auto launch = keplux::prepare_run(keplux::launch_plan(*command), sandbox->mode, sandbox->rest);
  if (!launch) {
    std::fputs((launch.error() + "\n").c_str(), stderr);
    return 1;
  }
  if (auto* ran = std::get_if<keplux::launch::Ran>(&*launch)) return ran->status;
  for (std::size_t i = 0; i < actions.size(); ++i) run_action(actions, i);
  return 0;
}
