/*
 * Starts a keplux-dev-gateway child and reads the base URL it prints. It also runs the keplux
 * binary for one test user, either in a new session through setsid or inside a fresh
 * pseudo-terminal, and pulls an app ID out of text output. DevGateway owns its child from the
 * spawn until its destructor stops and reaps it. AppUser takes its environment from its TestHome.
 * Before run_in_terminal splits the terminal transcript into one result per command, it checks the
 * whole transcript with expect_no_secret.
 */
#include "support/app_harness.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <regex>
#include <stdexcept>

#include <gtest/gtest.h>

#include "support/output_secrets.h"

namespace keplux::test {

DevGateway::DevGateway(const std::vector<std::string>& extra_args) {
  int fds[2];
  // O_CLOEXEC closes both pipe ends in the child at exec. The dup2 onto fd 1 gives a copy without
  // that flag, so only the gateway's standard output keeps the write end.
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // Port 0 lets the system pick a free port, and the gateway reports it in the URL line it prints.
  std::vector<std::string> args = {KEPLUX_DEV_GATEWAY, "--listen", "127.0.0.1:0"};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The gateway gets this fixed environment, not the test's.
  char* envp[] = {const_cast<char*>("PATH=/usr/bin:/bin"), nullptr};
  int spawned = posix_spawn(&pid_, KEPLUX_DEV_GATEWAY, &actions, nullptr, argv.data(), envp);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its write end. Otherwise read never sees end of file when the gateway
  // dies, and the loop below would spin until the deadline.
  close(fds[1]);
  if (spawned != 0) {
    close(fds[0]);
    throw std::runtime_error("posix_spawn keplux-dev-gateway");
  }
  // The first line on its standard output is the base URL, printed once it accepts requests.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::string line;
  char c = 0;
  // Reads one byte at a time so that nothing past the first newline is consumed. It stops at a
  // newline, at end of file or a read error, or after 10 s. The 200 ms poll lets the deadline be
  // checked.
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    ssize_t n = read(fds[0], &c, 1);
    if (n <= 0 || c == '\n') break;
    line += c;
  }
  close(fds[0]);
  // rfind with position 0 is a prefix test. On a mismatch the test is marked failed, but
  // construction still completes with whatever was read, which may be empty.
  if (line.rfind("http://127.0.0.1:", 0) != 0) {
    ADD_FAILURE() << "keplux-dev-gateway did not start: '" << line << "'";
  }
  url_ = line;
}

DevGateway::~DevGateway() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // The child gets SIGTERM first and is then checked every 5 ms for up to 5 s. If it is still
  // running at the deadline, it gets SIGKILL and a blocking wait.
  while (waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      break;
    }
    usleep(5000);
  }
}

AppUser::AppUser() : env_(home_.env()) {}

RunResult AppUser::run(const std::vector<std::string>& args, const RunOptions& options) {
  // setsid -w runs keplux in a new session without a controlling terminal, and waits for it so
  // that its exit status comes back through run_program.
  std::vector<std::string> wrapped = {"-w", KEPLUX_BINARY};
  wrapped.insert(wrapped.end(), args.begin(), args.end());
  return run_program("/usr/bin/setsid", wrapped, env_, options);
}

std::vector<RunResult> AppUser::run_in_terminal(
    const std::vector<std::vector<std::string>>& commands) {
  constexpr std::string_view kMarker = "@@keplux-status=";
  std::string script;
  for (const auto& command : commands) {
    script += shell_quote(KEPLUX_BINARY);
    for (const auto& arg : command) script += " " + shell_quote(arg);
    // Each command is followed by an echo of the marker and $?. For example, a command exiting
    // with 3 adds the line "@@keplux-status=3". Because of the ';', later commands run whatever
    // the earlier ones returned.
    script += "; echo \"" + std::string(kMarker) + "$?\"\n";
  }

  std::vector<std::string> env_strings = env_;
  env_strings.push_back("TERM=dumb");
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);

  int master = -1;
  // The fields are rows then columns: 40 by 200, wide enough that most output lines don't wrap.
  winsize size{40, 200, 0, 0};
  pid_t pid = forkpty(&master, nullptr, nullptr, &size);
  if (pid < 0) throw std::runtime_error("forkpty");
  if (pid == 0) {
    // The child is the session leader of the new terminal; the shell runs every command in it.
    const char* argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
    // _exit(127) is reached only when execve fails. _exit avoids running the parent's exit
    // handlers in the forked copy.
    execve("/bin/sh", const_cast<char* const*>(argv), envp.data());
    _exit(127);
  }

  std::string output;
  char buffer[4096];
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Collects terminal output until read reports the end or 60 s pass. EINTR from poll or read only
  // retries.
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{master, POLLIN, 0};
    if (poll(&p, 1, 200) < 0 && errno != EINTR) break;
    if (p.revents == 0) continue;
    ssize_t n = read(master, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // EIO once the last process holding the terminal is gone
    output.append(buffer, static_cast<std::size_t>(n));
  }
  close(master);
  // If the deadline was hit, this kill stops the shell; either way, waitpid then reaps it.
  kill(pid, SIGKILL);  // a no-op when it has already finished
  waitpid(pid, nullptr, 0);

  std::string plain;
  // The terminal turns each "\n" into "\r\n". Dropping every '\r' leaves plain lines for the
  // secret check and the marker search.
  for (char c : output) {
    if (c != '\r') plain += c;
  }
  expect_no_secret(plain);

  // Split at the markers: each command's output (both streams, as the terminal showed them).
  std::vector<RunResult> results;
  std::size_t start = 0;
  // Each result's output is the text since the previous marker line. Its status is the number
  // between the marker and the next newline. For example, "hi\n@@keplux-status=0\n" gives out
  // "hi\n" with status 0.
  for (std::size_t at; (at = plain.find(kMarker, start)) != std::string::npos;) {
    RunResult r;
    r.out = plain.substr(start, at - start);
    std::size_t end = plain.find('\n', at);
    r.status = std::stoi(plain.substr(at + kMarker.size(), end - at - kMarker.size()));
    results.push_back(r);
    // A last marker with no newline after it ends the scan at the end of the text.
    start = end == std::string::npos ? plain.size() : end + 1;
  }
  // Fewer results than commands means the shell stopped early or the 60 s ran out.
  EXPECT_EQ(results.size(), commands.size()) << plain;
  return results;
}

void AppUser::expect_no_secret(const std::string& text) { test::expect_no_secret(text, env_); }

std::string app_id_in(const std::string& output) {
  std::smatch match;
  // Matches "App: " followed by twelve characters from a–z and 2–7, at the start of the text or of
  // a line, and ending the line. Otherwise the result is "".
  static const std::regex kAppLine("(^|\n)App: ([a-z2-7]{12})\n");
  return std::regex_search(output, match, kAppLine) ? match[2].str() : std::string();
}

}  // namespace keplux::test
