#include "support/tmux_terminal.h"

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "support/run_program.h"

namespace keplux::test {
namespace {

constexpr const char* kTmux = "/usr/bin/tmux";

}  // namespace

TmuxTerminal::TmuxTerminal(const std::string& command, const std::vector<std::string>& env,
                           int columns, int rows)
    : env_(env) {
  static std::atomic<int> counter{0};
  socket_ = "keplux-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
  RunResult started = run_program(
      kTmux, {"-L", socket_, "-f", "/dev/null", "new-session", "-d", "-x", std::to_string(columns),
              "-y", std::to_string(rows), "-s", "main", "/bin/sh", "-c", command},
      env_);
  if (started.status != 0) ADD_FAILURE() << "tmux new-session failed: " << started.err;
  socket_path_ = pane_format("#{socket_path}");
}

TmuxTerminal::~TmuxTerminal() {
  run_program(kTmux, {"-L", socket_, "kill-server"}, env_);
  // The server leaves its socket file behind; a test run must not leave hundreds of them.
  if (socket_path_.starts_with("/")) {
    std::error_code ignored;
    std::filesystem::remove(socket_path_, ignored);
  }
}

std::string TmuxTerminal::tmux(const std::vector<std::string>& args) {
  std::vector<std::string> all = {"-L", socket_};
  all.insert(all.end(), args.begin(), args.end());
  RunResult result = run_program(kTmux, all, env_);
  if (result.status != 0) ADD_FAILURE() << "tmux " << args.front() << " failed: " << result.err;
  return result.out;
}

void TmuxTerminal::send_keys(const std::vector<std::string>& keys) {
  std::vector<std::string> args = {"send-keys", "-t", "main"};
  args.insert(args.end(), keys.begin(), keys.end());
  tmux(args);
}

void TmuxTerminal::type(const std::string& text) { tmux({"send-keys", "-t", "main", "-l", text}); }

void TmuxTerminal::paste(const std::string& text) {
  tmux({"set-buffer", "-b", "test", "--", text});
  tmux({"paste-buffer", "-p", "-d", "-b", "test", "-t", "main"});
}

void TmuxTerminal::resize(int columns, int rows) {
  tmux({"resize-window", "-t", "main", "-x", std::to_string(columns), "-y", std::to_string(rows)});
}

std::string TmuxTerminal::capture() { return tmux({"capture-pane", "-p", "-t", "main"}); }

std::string TmuxTerminal::pane_format(const std::string& format) {
  std::string out = tmux({"display-message", "-p", "-t", "main", format});
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::string TmuxTerminal::wait_for(const std::function<bool(const std::string&)>& ready,
                                   std::chrono::seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string screen;
  while (true) {
    screen = capture();
    if (ready(screen)) return screen;
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ADD_FAILURE() << "the screen never became ready; it shows:\n" << screen;
  return screen;
}

std::string TmuxTerminal::wait_for_text(const std::string& text, std::chrono::seconds timeout) {
  return wait_for([&](const std::string& screen) { return screen.find(text) != std::string::npos; },
                  timeout);
}

}  // namespace keplux::test
