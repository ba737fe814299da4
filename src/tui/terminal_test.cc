#include "tui/terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <pty.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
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
  // (the restore) still completes and puts the terminal mode back. The same with a terminal made
  // non-blocking by whoever shares it: the wait for room ends on the signal.
  for (const bool non_blocking : {false, true}) {
    SCOPED_TRACE(non_blocking ? "non-blocking" : "blocking");
    int master = -1;
    int slave = -1;
    winsize size{24, 80, 0, 0};
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, &size), 0);
    termios before{};
    ASSERT_EQ(::tcgetattr(slave, &before), 0);
    auto terminal = Terminal::open(slave, slave);
    ASSERT_TRUE(terminal) << terminal.error();
    drain(master);
    if (non_blocking) {
      ASSERT_EQ(::fcntl(slave, F_SETFL, ::fcntl(slave, F_GETFL) | O_NONBLOCK), 0);
    }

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
}

// Writes to `fd` until it refuses even a single byte after a pause (the terminal frees room in
// the background as it moves what it holds on to its reader's side): it then takes nothing until
// it is read.
void fill(int fd) {
  const std::string block(4096, 'y');
  bool took = true;
  while (took) {
    took = false;
    for (std::size_t size : {block.size(), std::size_t{1}}) {
      while (::write(fd, block.data(), size) > 0) took = true;
      ASSERT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << std::strerror(errno);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// A reader that starts late (a slow link) and reads until the text ends with `last`.
std::future<std::string> read_later_until(int master, std::string last) {
  return std::async(std::launch::async, [master, last] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::string out;
    char buffer[4096];
    pollfd p{master, POLLIN, 0};
    while (!out.ends_with(last) && ::poll(&p, 1, 5000) > 0) {
      const ssize_t n = ::read(master, buffer, sizeof buffer);
      if (n <= 0) break;
      out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
  });
}

// The terminal may come non-blocking from whoever shares it (the same open terminal is then
// non-blocking for us too). A full terminal is a wait: a frame drawn then, and the restore at the
// end, still arrive whole.
TEST(Terminal, AFullNonBlockingTerminalIsWaitedOn) {
  int master = -1;
  int slave = -1;
  winsize size{24, 80, 0, 0};
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, &size), 0);
  {
    auto terminal = Terminal::open(slave, slave);
    ASSERT_TRUE(terminal) << terminal.error();
    drain(master);
    ASSERT_EQ(::fcntl(slave, F_SETFL, ::fcntl(slave, F_GETFL) | O_NONBLOCK), 0);

    fill(slave);
    const std::string frame = "\x1b[1;1H" + std::string(1 << 20, 'f') + "end";
    auto drawn = read_later_until(master, frame);
    EXPECT_TRUE((*terminal)->write(frame));
    EXPECT_TRUE(drawn.get().ends_with(frame));

    fill(slave);
    auto restored = read_later_until(master, std::string(kRestoreSequence));
    terminal->reset();
    EXPECT_TRUE(restored.get().ends_with(kRestoreSequence));
  }
  ::close(slave);
  ::close(master);
}

}  // namespace
}  // namespace keplux
