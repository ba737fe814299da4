// A program left running in the background of an end-to-end test (a server, `origin run`):
// its standard output and error go to files the test can poll, and it can be signalled and
// waited for. A program still running when the object goes away is killed and reaped.
//
//   BackgroundProgram run(KEPLUX_BINARY, {"origin", "run", "--session", "s"}, env);
//   ASSERT_TRUE(run.wait_for_out("Connected."));
//   run.signal(SIGINT);
//   RunResult ended = run.wait();
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "support/run_program.h"
#include "support/temp_tree.h"

namespace keplux::test {

class BackgroundProgram {
 public:
  // Starts `program` in `cwd` (empty: the test's own) with exactly the environment `env`.
  BackgroundProgram(const std::string& program, const std::vector<std::string>& args,
                    const std::vector<std::string>& env, const std::filesystem::path& cwd = {});
  ~BackgroundProgram();
  BackgroundProgram(const BackgroundProgram&) = delete;
  BackgroundProgram& operator=(const BackgroundProgram&) = delete;

  // What it has printed so far, checked for secrets (expect_no_secret) like every run's output.
  std::string out() const;
  std::string err() const;

  // Polls until the output holds `text`; false when the time runs out or the program ended
  // without printing it.
  bool wait_for_out(std::string_view text, std::chrono::milliseconds timeout = std::chrono::seconds(30));
  bool wait_for_err(std::string_view text, std::chrono::milliseconds timeout = std::chrono::seconds(30));

  void signal(int number);
  bool running();

  // Waits for the program to end (SIGKILL after `timeout`) and returns its status and output.
  RunResult wait(std::chrono::milliseconds timeout = std::chrono::seconds(30));

 private:
  bool wait_for(bool err, std::string_view text, std::chrono::milliseconds timeout);
  std::string checked(std::string text) const;

  std::vector<std::string> env_;
  TempTree dir_;
  pid_t pid_ = -1;
  int status_ = -1;
  bool waited_ = false;
};

}  // namespace keplux::test
