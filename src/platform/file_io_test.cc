#include "platform/file_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

#include "platform/unique_fd.h"

namespace keplux {
namespace {

TEST(WriteAll, DeliversEveryByteThroughShortWrites) {
  // A pipe takes at most 64 KiB at a time, so a megabyte arrives in many short writes. A
  // non-blocking one (a descriptor shared with a parent that made it so) refuses a write while
  // it is full instead: that is a wait, not an end.
  for (const bool non_blocking : {false, true}) {
    SCOPED_TRACE(non_blocking ? "non-blocking" : "blocking");
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    UniqueFd reader(fds[0]), writer(fds[1]);
    if (non_blocking) {
      ASSERT_EQ(::fcntl(writer.get(), F_SETFL, O_NONBLOCK), 0);
    }
    std::string sent(1 << 20, '\0');
    for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 7);
    std::string received;
    std::thread drain([&] {
      char buffer[4096];
      ssize_t n;
      while ((n = ::read(reader.get(), buffer, sizeof buffer)) > 0) received.append(buffer, n);
    });
    EXPECT_TRUE(write_all(writer.get(), sent));
    writer.reset();
    drain.join();
    EXPECT_EQ(received, sent);
  }
}

TEST(WriteAll, ReportsAFullDeviceAndAClosedPipe) {
  UniqueFd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(full);
  EXPECT_FALSE(write_all(full.get(), "x"));
  EXPECT_EQ(errno, ENOSPC);

  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ::close(fds[0]);
  UniqueFd writer(fds[1]);
  auto previous = ::signal(SIGPIPE, SIG_IGN);
  EXPECT_FALSE(write_all(writer.get(), "x"));
  EXPECT_EQ(errno, EPIPE);
  ::signal(SIGPIPE, previous);
}

TEST(UniqueFd, ClosesOnceAndHandsOver) {
  int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  UniqueFd first(raw);
  UniqueFd second(std::move(first));
  EXPECT_FALSE(first);
  EXPECT_EQ(second.get(), raw);
  second.reset();
  EXPECT_EQ(::fcntl(raw, F_GETFD), -1);  // closed
}

}  // namespace
}  // namespace keplux
