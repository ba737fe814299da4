#include "random.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

namespace keplux::devgw {
namespace {

// Draws on several threads, across many refills of each thread's reserve, never repeat: no
// byte of the kernel's is handed out twice.
TEST(Random, DrawsNeverRepeatAcrossThreadsAndRefills) {
  constexpr int kThreads = 3;
  constexpr int kDraws = 2000;  // 16 bytes each: several refills per thread
  std::vector<std::vector<std::string>> drawn(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&drawn, t] {
      for (int i = 0; i < kDraws; ++i) drawn[t].push_back(random_bytes(16));
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::set<std::string> seen;
  for (const auto& list : drawn) {
    for (const std::string& bytes : list) {
      ASSERT_EQ(bytes.size(), 16u);
      EXPECT_TRUE(seen.insert(bytes).second);
    }
  }
}

TEST(Random, HexHasTwoLowerCaseDigitsPerByte) {
  for (size_t count : {size_t(1), size_t(16), size_t(64), size_t(65), size_t(5000)}) {
    std::string hex = random_hex(count);
    ASSERT_EQ(hex.size(), 2 * count);
    EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos) << hex;
  }
}

// A forked child doesn't hand out what its parent hands out next from the same reserve.
TEST(Random, AForkedChildDrawsOtherBytesThanItsParent) {
  random_hex(16);  // the reserve is filled and mostly unused
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::string id = random_hex(16);
    ssize_t n = write(pipe_fds[1], id.data(), id.size());
    _exit(n == ssize_t(id.size()) ? 0 : 1);
  }
  close(pipe_fds[1]);
  std::string parent = random_hex(16);
  std::string from_child(32, '\0');
  ssize_t got = read(pipe_fds[0], from_child.data(), from_child.size());
  close(pipe_fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_EQ(got, 32);
  EXPECT_NE(from_child, parent);
}

}  // namespace
}  // namespace keplux::devgw
