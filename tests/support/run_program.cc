/*
 * Starts test programs with posix_spawn in exactly the given environment and collects what they
 * print. run_program connects close-on-exec pipes (or /dev/full) to the child's standard streams.
 * It feeds stdin_data without blocking while it drains standard output and standard error through
 * poll, and kills the child once RunOptions::timeout has passed. It then reaps the child, turns
 * its wait status into RunResult, and passes both streams to expect_no_secret before returning
 * them. TestHome and SpawnAttributes supply the directory tree, the environment and the signal
 * state a child starts with.
 */
#include "support/run_program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

#include "support/output_secrets.h"

namespace keplux::test {
namespace {

// Owns both ends of a close-on-exec pipe. An end is marked -1 once closed, so it is closed only
// once, and any end still open is closed on destruction, also when run_program throws.
struct Pipe {
  int fds[2] = {-1, -1};
  Pipe() {
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
  }
  ~Pipe() {
    close_read();
    close_write();
  }
  void close_read() {
    if (fds[0] >= 0) close(fds[0]);
    fds[0] = -1;
  }
  void close_write() {
    if (fds[1] >= 0) close(fds[1]);
    fds[1] = -1;
  }
};

}  // namespace

TestHome::TestHome() {
  // create_directory leaves an existing directory alone; permissions then limits each directory to
  // owner read, write and execute (0700).
  for (const auto& dir : {home(), data(), state(), config(), cache(), root() / "tmp"}) {
    std::filesystem::create_directory(dir);
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
  }
}

std::string test_sandbox_mode() {
  const char* mode = std::getenv("KEPLUX_TEST_SANDBOX");
  // Only the exact value "auto" turns the sandbox on; an unset variable or any other spelling
  // gives "off".
  return mode != nullptr && std::string_view(mode) == "auto" ? "auto" : "off";
}

std::vector<std::string> TestHome::env() const {
  return {
      "HOME=" + home().string(),
      "XDG_DATA_HOME=" + data().string(),
      "XDG_STATE_HOME=" + state().string(),
      "XDG_CONFIG_HOME=" + config().string(),
      "XDG_CACHE_HOME=" + cache().string(),
      "TMPDIR=" + (root() / "tmp").string(),
      "PATH=/usr/local/bin:/usr/bin:/bin",
      "LANG=C.UTF-8",
      "KEPLUX_SANDBOX=" + test_sandbox_mode(),
  };
}

RunResult run_program(const std::string& program, const std::vector<std::string>& args,
                      const std::vector<std::string>& env, const RunOptions& options) {
  // A child that exits before reading all its input must not take the test down with it.
  signal(SIGPIPE, SIG_IGN);
  Pipe in, out, err;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 clears close-on-exec on the copy, so of all the pipe ends only fds 0, 1 and 2 survive
  // into the program.
  posix_spawn_file_actions_adddup2(&actions, in.fds[0], 0);
  if (options.stdout_to == StdoutTo::DevFull) {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/full", O_WRONLY, 0);
  } else {
    posix_spawn_file_actions_adddup2(&actions, out.fds[1], 1);
  }
  // No reader from the start: the child's first write to standard output meets EPIPE.
  if (options.stdout_to == StdoutTo::ClosedPipe) out.close_read();
  posix_spawn_file_actions_adddup2(&actions, err.fds[1], 2);
  if (!options.cwd.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());
  }
  // The child must not inherit the SIGPIPE ignore set above, because ignored dispositions survive
  // exec; these attributes reset every signal to its default.
  const SpawnAttributes attr;

  std::vector<std::string> argv_strings{program};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  auto argv = c_strings(argv_strings);
  auto envp = c_strings(env);
  pid_t pid = -1;
  int spawned = posix_spawn(&pid, program.c_str(), &actions, attr.get(), argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) throw std::runtime_error("posix_spawn " + program);
  // The parent drops its copies of the child's ends; otherwise the read ends would never see end
  // of file after the child exits.
  in.close_read();
  out.close_write();
  err.close_write();

  RunResult result;
  std::string_view to_send = options.stdin_data;
  // With nothing to send, standard input is closed at once, so the child reads end of file
  // straight away.
  if (to_send.empty()) in.close_write();
  // Non-blocking, so a child that stops reading its input can't stall the loop that drains its
  // output.
  if (in.fds[1] >= 0) fcntl(in.fds[1], F_SETFL, O_NONBLOCK);
  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  char buffer[65536];
  while (out.fds[0] >= 0 || err.fds[0] >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timed_out = true;
      kill(pid, SIGKILL);
      break;
    }
    // poll ignores entries whose fd is -1, so closed streams drop out; the loop ends once both
    // output pipes have reached end of file.
    pollfd fds[3] = {{out.fds[0], POLLIN, 0}, {err.fds[0], POLLIN, 0}, {in.fds[1], POLLOUT, 0}};
    // Each round waits at most one second and never past the deadline.
    int ready = poll(fds, 3, static_cast<int>(std::min<long>(left.count(), 1000)));
    if (ready < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      // Zero means end of file; any other read error is handled the same way and closes that
      // stream.
      if (n <= 0) {
        (i == 0 ? out : err).close_read();
        continue;
      }
      (i == 0 ? result.out : result.err).append(buffer, static_cast<std::size_t>(n));
    }
    if (fds[2].fd >= 0 && fds[2].revents != 0) {
      ssize_t n = write(in.fds[1], to_send.data(), to_send.size());
      if (n > 0) to_send.remove_prefix(static_cast<std::size_t>(n));
      // A write error other than EAGAIN or EINTR, or having sent everything, closes standard input
      // so the child sees end of file.
      if ((n < 0 && errno != EAGAIN && errno != EINTR) || to_send.empty()) in.close_write();
    }
  }
  in.close_write();
  int wstatus = 0;
  // Polls with WNOHANG every 2 ms instead of blocking, so a child that closed its output but keeps
  // running is still killed at the deadline.
  for (;;) {
    pid_t done = waitpid(pid, &wstatus, WNOHANG);
    if (done == pid || (done < 0 && errno != EINTR)) break;
    if (done == 0 && std::chrono::steady_clock::now() >= deadline && !result.timed_out) {
      result.timed_out = true;
      kill(pid, SIGKILL);
    }
    if (done == 0) usleep(2000);
  }
  if (WIFEXITED(wstatus)) result.status = WEXITSTATUS(wstatus);
  // A child killed with SIGKILL (9), as after a time-out, reports 137.
  if (WIFSIGNALED(wstatus)) result.status = 128 + WTERMSIG(wstatus);
  expect_no_secret(result.out, env);
  expect_no_secret(result.err, env);
  return result;
}

RunResult run_keplux(const std::vector<std::string>& args, const std::vector<std::string>& env,
                     const RunOptions& options) {
  return run_program(KEPLUX_BINARY, args, env, options);
}

// The mask is emptied and every signal is reset to its default, whatever the test process blocks
// or ignores. With own_group, setpgroup(0) gives the child a new group whose id is its own pid.
SpawnAttributes::SpawnAttributes(bool own_group) {
  posix_spawnattr_init(&attr_);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr_, &none);
  posix_spawnattr_setsigdefault(&attr_, &all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (own_group) {
    posix_spawnattr_setpgroup(&attr_, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&attr_, flags);
}

SpawnAttributes::~SpawnAttributes() { posix_spawnattr_destroy(&attr_); }

// Wraps the text in single quotes and turns each ' into '\'' (close the quote, an escaped quote,
// reopen): it's becomes 'it'\''s'.
std::string shell_quote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// Holds pointers into the buffers of items and ends with nullptr, as exec requires; the const_cast
// only matches the char* type that posix_spawn takes.
std::vector<char*> c_strings(const std::vector<std::string>& items) {
  std::vector<char*> out;
  for (const auto& item : items) out.push_back(const_cast<char*>(item.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace keplux::test
