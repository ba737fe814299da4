#include "tui/terminal.h"

#include <poll.h>
#include <pthread.h>
#include <pty.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace keplux {
namespace {

// Everything the program has written to the pseudo-terminal so far.
std::string drain(int master) {
  std::string out;
  char buffer[4096];
  pollfd p{master, POLLIN, 0};
  while (::poll(&p, 1, 200) > 0) {
    const ssize_t n = ::read(master, buffer, sizeof buffer);
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

bool same_mode(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

TEST(Terminal, SetUpAndRestoreInTheirOrder) {
  int master = -1;
  int slave = -1;
  winsize size{24, 80, 0, 0};
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, &size), 0);
  termios before{};
  ASSERT_EQ(::tcgetattr(slave, &before), 0);
  {
    auto terminal = Terminal::open(slave, slave);
    ASSERT_TRUE(terminal) << terminal.error();
    EXPECT_EQ(drain(master), "\x1b[?1049h\x1b[?2004h\x1b[?25l\x1b[2J");
    termios raw{};
    ::tcgetattr(slave, &raw);
    EXPECT_EQ(raw.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_EQ(raw.c_iflag & IXON, 0u);
    EXPECT_EQ((*terminal)->size().value(), (TerminalSize{80, 24}));

    // One terminal at a time: the restore data is process-wide.
    EXPECT_FALSE(Terminal::open(slave, slave));

    // Input arrives as it is typed, without waiting for a line.
    ASSERT_EQ(::write(master, "q", 1), 1);
    EXPECT_EQ((*terminal)->wait_input(std::chrono::seconds(5)), Terminal::Wait::kReady);
    EXPECT_EQ((*terminal)->read_input().value(), "q");
    EXPECT_EQ((*terminal)->wait_input(std::chrono::milliseconds(10)), Terminal::Wait::kTimeout);
  }
  EXPECT_EQ(drain(master), "\x1b[0m\x1b[39;49m\x1b[?25h\x1b[?2004l\x1b[?1049l");
  termios after{};
  ASSERT_EQ(::tcgetattr(slave, &after), 0);
  EXPECT_TRUE(same_mode(before, after));
  // Restored means released: a new terminal can be opened again.
  EXPECT_TRUE(Terminal::open(slave, slave));
  ::close(slave);
  ::close(master);
}

// Runs `work` on a thread of its own; true when it ended within `limit`. If it did not, the
// pseudo-terminal is read until it does, so a stuck write can't hang the test.
bool ends_within(std::chrono::seconds limit, int master, const std::function<void()>& work,
                 const std::function<void(std::thread&)>& poke = {}) {
  std::atomic<bool> done{false};
  std::thread thread([&] {
    work();
    done = true;
  });
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done && std::chrono::steady_clock::now() < deadline) {
    if (poke) poke(thread);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const bool in_time = done;
  while (!done) drain(master);
  thread.join();
  return in_time;
}

TEST(Terminal, AQuitSignalIsNotHeldUpByATerminalThatStoppedReading) {
  // A terminal that takes no more output (a frozen window, output stopped by flow control) must
  // not make the program deaf to SIGTERM: the signal ends the stuck write, and the way out
  // (the restore) still completes and puts the terminal mode back.
  int master = -1;
  int slave = -1;
  winsize size{24, 80, 0, 0};
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, &size), 0);
  termios before{};
  ASSERT_EQ(::tcgetattr(slave, &before), 0);
  auto terminal = Terminal::open(slave, slave);
  ASSERT_TRUE(terminal) << terminal.error();
  drain(master);

  // Nobody reads the other end: the write fills the terminal's buffer and blocks. One signal,
  // once the writer sleeps; the write it interrupts has already put part of the text out.
  bool wrote = true;
  std::atomic<pid_t> writer_id{0};
  bool sent = false;
  EXPECT_TRUE(ends_within(
      std::chrono::seconds(10), master,
      [&] {
        writer_id = ::gettid();
        wrote = (*terminal)->write(std::string(1 << 20, 'x'));
      },
      [&](std::thread& writer) {
        if (sent || writer_id == 0) return;
        std::ifstream stat("/proc/self/task/" + std::to_string(writer_id) + "/stat");
        std::string line;
        std::getline(stat, line);
        const auto state = line.find(") ");
        if (state == std::string::npos || line[state + 2] != 'S') return;
        ::pthread_kill(writer.native_handle(), SIGTERM);
        sent = true;
      }));
  EXPECT_FALSE(wrote);
  EXPECT_TRUE(Terminal::quit_requested());

  EXPECT_TRUE(ends_within(std::chrono::seconds(10), master, [&] { (*terminal)->restore(); }));
  termios after{};
  ASSERT_EQ(::tcgetattr(slave, &after), 0);
  EXPECT_TRUE(same_mode(before, after));
  ::close(slave);
  ::close(master);
}

}  // namespace
}  // namespace keplux
