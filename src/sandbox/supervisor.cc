#include "sandbox/supervisor.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>

#include "platform/output.h"

namespace keplux {
namespace {

constexpr int kInfoFd = 3;
constexpr std::size_t kStartupLimit = 8192;
constexpr int kPollMs = 10;
constexpr auto kGrace = std::chrono::seconds(3);
constexpr int kForwarded[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// The one cell a signal handler may touch: the number of the last signal received.
std::atomic<int> received_signal{0};

extern "C" void record_signal(int number) { received_signal.store(number); }

// Our handlers for the forwarded signals while the container runs; the previous ones return.
class SignalForwarding {
 public:
  bool install() {
    received_signal.store(0);
    struct sigaction action {};
    action.sa_handler = record_signal;
    sigemptyset(&action.sa_mask);
    for (int i = 0; i < 4; ++i) {
      if (sigaction(kForwarded[i], &action, &previous_[i]) != 0) return false;
      installed_ = i + 1;
    }
    return true;
  }
  ~SignalForwarding() {
    for (int i = 0; i < installed_; ++i) sigaction(kForwarded[i], &previous_[i], nullptr);
  }

 private:
  struct sigaction previous_[4] {};
  int installed_ = 0;
};

// SIGCHLD at its default while the container runs. A caller may hand it down ignored, and then
// the kernel reaps children on its own: our wait could never see bwrap end, and bwrap, which
// inherits the setting, would never see its own child end and wait forever.
class DefaultChildSignal {
 public:
  DefaultChildSignal() {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    changed_ = sigaction(SIGCHLD, &action, &previous_) == 0;
  }
  ~DefaultChildSignal() {
    if (changed_) sigaction(SIGCHLD, &previous_, nullptr);
  }

 private:
  struct sigaction previous_ {};
  bool changed_ = false;
};

// A full-screen command in the container may be killed mid-frame; the terminal is ours to fix.
class TerminalRestore {
 public:
  explicit TerminalRestore(bool wanted) {
    saved_ = wanted && isatty(0) && isatty(1) && tcgetattr(0, &attributes_) == 0;
  }
  ~TerminalRestore() {
    if (!saved_) return;
    tcsetattr(0, TCSANOW, &attributes_);
    // Reset colours, show the cursor, end bracketed paste, leave the alternate screen.
    write_stdout("\x1b[0m\x1b[?25h\x1b[?2004l\x1b[?1049l");
  }

 private:
  struct termios attributes_ {};
  bool saved_ = false;
};

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// Kills and reaps bwrap if supervision is left before it ended, so no container outlives us.
class ChildGuard {
 public:
  explicit ChildGuard(pid_t pid) : pid_(pid) {}
  ~ChildGuard() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  void reaped() { pid_ = -1; }

 private:
  pid_t pid_;
};

std::optional<std::string> read_children(int pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children";
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  char buffer[256];
  ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
  if (n < 0) return std::nullopt;
  return std::string(buffer, static_cast<std::size_t>(n));
}

int exit_status_of(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status) && WTERMSIG(wait_status) >= 1 && WTERMSIG(wait_status) <= 126) {
    return 128 + WTERMSIG(wait_status);
  }
  return 129;
}

std::vector<char*> c_strings(const std::vector<std::string>& items) {
  std::vector<char*> out;
  for (const auto& item : items) out.push_back(const_cast<char*>(item.c_str()));
  out.push_back(nullptr);
  return out;
}

// bwrap started with its information descriptor on 3; -1 when it could not be started.
pid_t spawn_bwrap(const Launch& launch, int info_write) {
  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return -1;
  // dup2 leaves the copy without close-on-exec, so bwrap inherits exactly this one end.
  posix_spawn_file_actions_adddup2(&actions, info_write, kInfoFd);
  // Nothing else above the standard streams: bwrap hands every open descriptor on to the
  // container, and one our caller left open could reach any host path.
  posix_spawn_file_actions_addclosefrom_np(&actions, kInfoFd + 1);
  std::vector<std::string> argv_text = {launch.bwrap};
  argv_text.insert(argv_text.end(), launch.args.begin(), launch.args.end());
  auto argv = c_strings(argv_text);
  auto envp = c_strings(launch.env);
  pid_t pid = -1;
  int spawned = posix_spawn(&pid, launch.bwrap.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return spawned == 0 ? pid : -1;
}

}  // namespace

int first_child_pid(std::string_view children) {
  std::size_t start = children.find_first_not_of(" \t\n");
  if (start == std::string_view::npos) return 0;
  std::size_t end = children.find_first_of(" \t\n", start);
  std::string_view token = children.substr(start, end == std::string_view::npos ? end : end - start);
  int pid = 0;
  auto [ptr, ec] = std::from_chars(token.data(), token.data() + token.size(), pid);
  if (ec != std::errc() || ptr != token.data() + token.size() || pid <= 1) return 0;
  return pid;
}

int startup_child_pid(std::string_view text) {
  nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return 0;
  auto it = value.find("child-pid");
  if (it == value.end() || !it->is_number_integer()) return 0;
  auto pid = it->get<std::int64_t>();
  return pid >= 2 && pid <= 2147483647 ? static_cast<int>(pid) : 0;
}

Result<int> launch_and_supervise(const Launch& launch) {
  DefaultChildSignal child_signal;
  SignalForwarding signals;
  TerminalRestore terminal(launch.restore_terminal);
  if (!signals.install()) return fail("Couldn't prepare sandbox signal forwarding");

  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return fail("Couldn't prepare sandbox status pipe");
  Fd info_read(ends[0]);
  Fd info_write(ends[1]);
  if (info_write.get() == kInfoFd) {
    // Already on 3: a dup2 onto itself would keep close-on-exec, so move it out of the way.
    info_write.reset(::fcntl(kInfoFd, F_DUPFD_CLOEXEC, kInfoFd + 1));
    if (info_write.get() < 0) return fail("Couldn't prepare sandbox status pipe");
  }
  int flags = ::fcntl(info_read.get(), F_GETFL);
  if (flags < 0 || ::fcntl(info_read.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    return fail("Couldn't configure sandbox status pipe");
  }

  pid_t bwrap = spawn_bwrap(launch, info_write.get());
  if (bwrap < 0) {
    return fail(
        "Couldn't launch Bubblewrap; no unsandboxed fallback was attempted. Check support or "
        "explicitly use --sandbox=off");
  }
  ChildGuard guard(bwrap);
  info_write.reset();
  // Wakes the loop as soon as bwrap ends; without it the loop still polls every round.
  Fd bwrap_ended(static_cast<int>(::syscall(SYS_pidfd_open, bwrap, 0)));

  std::string startup;
  int child = 0;
  bool forwarded = false;
  std::optional<std::chrono::steady_clock::time_point> first_signal;
  for (;;) {
    // Learn the container's process ID from bwrap's startup object.
    if (child == 0 && info_read.get() >= 0) {
      char buffer[1024];
      ssize_t n = ::read(info_read.get(), buffer, sizeof buffer);
      if (n < 0 && errno != EAGAIN && errno != EINTR) {
        return fail("Couldn't read sandbox startup metadata; the operation was not retried");
      }
      if (n == 0) info_read.reset();
      if (n > 0) {
        startup.append(buffer, static_cast<std::size_t>(n));
        if (startup.size() > kStartupLimit) {
          return fail("Unexpected sandbox startup metadata; the operation was not retried");
        }
        child = startup_child_pid(startup);
        if (child != 0) info_read.reset();
      }
    }

    int wait_status = 0;
    pid_t done = ::waitpid(bwrap, &wait_status, WNOHANG);
    if (done < 0 && errno != EINTR) return fail("Couldn't wait for the sandbox");
    if (done == bwrap) {
      guard.reaped();
      return exit_status_of(wait_status);
    }

    if (int number = received_signal.load(); number != 0) {
      auto now = std::chrono::steady_clock::now();
      if (!first_signal) first_signal = now;
      // The container's first process is bwrap's init; its child is our own run.
      if (child != 0 && !forwarded) {
        int target = first_child_pid(read_children(child).value_or(""));
        if (target != 0) {
          ::kill(target, number);
          forwarded = true;
        }
      }
      if (now - *first_signal > kGrace) ::kill(bwrap, SIGKILL);
    }

    pollfd fds[2] = {{child == 0 ? info_read.get() : -1, POLLIN, 0}, {bwrap_ended.get(), POLLIN, 0}};
    ::poll(fds, 2, kPollMs);
  }
}

}  // namespace keplux
