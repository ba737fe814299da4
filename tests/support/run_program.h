// Running the built programs in end-to-end tests: a fresh temporary HOME/XDG tree, a clean
// environment built from scratch (nothing leaks in from the test runner's own, proxies
// included), and the run's exit status, standard output and standard error.
//
//   TestHome home;                                  // removed again at scope end
//   auto env = home.env();                          // HOME, XDG_*, PATH, LANG, KEPLUX_SANDBOX
//   env.push_back("KEPLUX_SESSION=demo");
//   RunResult r = run_keplux({"health", "--json", "--base-url", url}, env);
//   EXPECT_EQ(r.status, 1);  EXPECT_EQ(r.out, "...");
#pragma once

#include <spawn.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_tree.h"

namespace keplux::test {

// A temporary directory tree with home/, data/, state/, config/ and cache/, mode 0700.
class TestHome {
 public:
  TestHome();

  const std::filesystem::path& root() const { return tree_.root(); }
  std::filesystem::path home() const { return root() / "home"; }
  std::filesystem::path data() const { return root() / "data"; }      // XDG_DATA_HOME
  std::filesystem::path state() const { return root() / "state"; }    // XDG_STATE_HOME
  std::filesystem::path config() const { return root() / "config"; }  // XDG_CONFIG_HOME
  std::filesystem::path cache() const { return root() / "cache"; }    // XDG_CACHE_HOME

  // "NAME=value" entries: HOME, the four XDG variables, PATH, LANG=C.UTF-8, TMPDIR and
  // KEPLUX_SANDBOX (test_sandbox_mode()). Append to it for a test's own variables.
  std::vector<std::string> env() const;

 private:
  TempTree tree_;
};

// The sandbox mode end-to-end runs use: "off", or "auto" when the test process runs with
// KEPLUX_TEST_SANDBOX=auto (the whole suite once more, every command inside Bubblewrap).
std::string test_sandbox_mode();

// Attributes for a child a test starts: default signal dispositions and an empty mask,
// whatever the test runner has set; with `own_group`, a process group of its own.
class SpawnAttributes {
 public:
  explicit SpawnAttributes(bool own_group = false);
  ~SpawnAttributes();
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  const posix_spawnattr_t* get() const { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

// `text` quoted for /bin/sh as one word.
std::string shell_quote(const std::string& text);

// A null-terminated argument or environment array over `items`, which must outlive it.
std::vector<char*> c_strings(const std::vector<std::string>& items);

struct RunResult {
  int status = -1;         // exit status; 128 + signal number when killed by a signal
  bool timed_out = false;  // killed after the time-out
  std::string out{};       // standard output
  std::string err{};       // standard error
};

// Where the program's standard output goes.
enum class StdoutTo {
  Captured,    // a pipe the test reads (RunResult::out)
  DevFull,     // /dev/full: every write fails with ENOSPC
  ClosedPipe,  // a pipe whose reader is already gone: every write fails with EPIPE
};

struct RunOptions {
  std::string stdin_data{};                   // fed to standard input, which is then closed
  StdoutTo stdout_to = StdoutTo::Captured;
  std::chrono::milliseconds timeout{60'000};  // SIGKILL after this long
  std::filesystem::path cwd{};                // working directory; empty: the test's own
};

// Runs `program` with `args` (not including argv[0]) and exactly the environment `env`. What
// it printed is checked for secrets (expect_no_secret) before the test sees it.
RunResult run_program(const std::string& program, const std::vector<std::string>& args,
                      const std::vector<std::string>& env, const RunOptions& options = {});

// run_program on the built keplux binary.
RunResult run_keplux(const std::vector<std::string>& args, const std::vector<std::string>& env,
                     const RunOptions& options = {});

}  // namespace keplux::test
