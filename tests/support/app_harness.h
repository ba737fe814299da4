// End-to-end helpers for the app commands: a running keplux-dev-gateway, a user with a fresh
// home who runs keplux without a controlling terminal (or inside a real pseudo-terminal), and
// every run's output checked for secrets.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/run_program.h"

namespace keplux::test {

// keplux-dev-gateway on 127.0.0.1 with a free port and its own temporary data; stopped (SIGTERM,
// then waited for) when the object goes away.
class DevGateway {
 public:
  // `extra_args` go on the gateway's command line, e.g. {"--enable-faults"}.
  explicit DevGateway(const std::vector<std::string>& extra_args = {});
  ~DevGateway();
  DevGateway(const DevGateway&) = delete;
  DevGateway& operator=(const DevGateway&) = delete;

  // "http://127.0.0.1:PORT/", as the gateway printed it when ready.
  const std::string& url() const { return url_; }

 private:
  pid_t pid_ = -1;
  std::string url_;
};

// One user of the program: a fresh HOME/XDG tree and an environment. Runs start in a new session without a controlling terminal, so the
// result never depends on the terminal the tests were started from.
class AppUser {
 public:
  AppUser();

  const TestHome& home() const { return home_; }
  std::filesystem::path data_dir() const { return home_.data() / "keplux"; }
  std::vector<std::string>& env() { return env_; }

  RunResult run(const std::vector<std::string>& args, const RunOptions& options = {});

  // Runs each command line in turn, all from one shell that is the session leader of a new
  // pseudo-terminal, so every command sees the same terminal session. Output is the terminal's
  // (carriage returns removed), one entry per command, with its exit status.
  std::vector<RunResult> run_in_terminal(const std::vector<std::vector<std::string>>& commands);

  // expect_no_secret for this user's environment: for text a test got some other way than
  // from a runner (which check everything themselves).
  void expect_no_secret(const std::string& text);

 private:
  TestHome home_;
  std::vector<std::string> env_;
};

// The app ID from a "App: ID" line of a text output, or "".
std::string app_id_in(const std::string& output);

}  // namespace keplux::test
