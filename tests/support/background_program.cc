/*
 * Starts a program with its standard output and error going to files in its own temporary tree, so
 * a test can poll them while it runs. running() reaps the child with a non-blocking waitpid and
 * stores its exit status in status_; signal(), wait_for(), wait() and the destructor all go
 * through it. wait() marks waited_, and the destructor kills and waits for any child the test
 * never waited for. out() and err() check what they read for secrets against the program's
 * environment.
 */
#include "support/background_program.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/files.h"
#include "support/output_secrets.h"

namespace keplux::test {

BackgroundProgram::BackgroundProgram(const std::string& program,
                                     const std::vector<std::string>& args,
                                     const std::vector<std::string>& env,
                                     const std::filesystem::path& cwd)
    : env_(env) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard input is /dev/null so the program can never wait on the test's input.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, (dir_.root() / "out").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, (dir_.root() / "err").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // An empty cwd keeps the test's working directory. The _np call is a glibc extension.
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  // Its own process group, so a terminal's Ctrl-C in the test runner doesn't reach it.
  const SpawnAttributes attr(/*own_group=*/true);
  std::vector<std::string> argv_strings{program};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  auto argv = c_strings(argv_strings);
  auto envp = c_strings(env_);
  const int spawned =
      posix_spawn(&pid_, program.c_str(), &actions, attr.get(), argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // When the spawn fails, the exception means no destructor runs, so nothing is killed or waited
  // for.
  if (spawned != 0) throw std::runtime_error("posix_spawn " + program);
}

BackgroundProgram::~BackgroundProgram() {
  if (running()) ::kill(pid_, SIGKILL);
  // Reaped, and what it printed checked, unless the test waited for it already.
  if (!waited_) wait();
}

std::string BackgroundProgram::out() const { return checked(read_file(dir_.root() / "out")); }
std::string BackgroundProgram::err() const { return checked(read_file(dir_.root() / "err")); }

std::string BackgroundProgram::checked(std::string text) const {
  expect_no_secret(text, env_);
  return text;
}

bool BackgroundProgram::wait_for(bool err, std::string_view text,
                                 std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    // Liveness is sampled before the file is read. Text written just before the program exits is
    // then still found on this last pass, instead of being reported as missing.
    const bool alive = running();
    // Polled unchecked: the text is checked once the test gets to see it.
    const std::string seen = read_file(dir_.root() / (err ? "err" : "out"));
    if (seen.find(text) != std::string::npos) return true;
    if (!alive || std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool BackgroundProgram::wait_for_out(std::string_view text, std::chrono::milliseconds timeout) {
  return wait_for(false, text, timeout);
}

bool BackgroundProgram::wait_for_err(std::string_view text, std::chrono::milliseconds timeout) {
  return wait_for(true, text, timeout);
}

void BackgroundProgram::signal(int number) {
  if (running()) ::kill(pid_, number);
}

bool BackgroundProgram::running() {
  // status_ stays -1 until the child is reaped, and once set it never changes.
  if (status_ != -1) return false;
  int wstatus = 0;
  // Any waitpid result other than the child's pid counts as still running.
  if (::waitpid(pid_, &wstatus, WNOHANG) != pid_) return true;
  // A normal exit keeps its code, so exit(3) gives 3. Death by a signal gives 128 plus its number,
  // so SIGTERM gives 143.
  status_ = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  return false;
}

RunResult BackgroundProgram::wait(std::chrono::milliseconds timeout) {
  RunResult result;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (running()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      // Past the deadline the child is killed and reaped with a blocking wait, and the status is
      // 128 + 9 = 137.
      result.timed_out = true;
      ::kill(pid_, SIGKILL);
      int wstatus = 0;
      ::waitpid(pid_, &wstatus, 0);
      status_ = 128 + SIGKILL;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  result.status = status_;
  // waited_ is set before the output is read, so the destructor won't wait again.
  waited_ = true;
  result.out = out();
  result.err = err();
  return result;
}

}  // namespace keplux::test
