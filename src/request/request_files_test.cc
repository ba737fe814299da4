/*
 * Exercises read_request_body and the output-file functions on real files, pipes and links in a
 * temporary tree, walking each boundary: the byte limit for text, files and standard input, the
 * kinds of body file refused, and the mode and no-reuse rules of output files.
 */
#include "request/request_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "support/temp_tree.h"

namespace keplux {
namespace {

// tree_ is declared before dir_, so it is built first; dir_ reads tree_.root() while being
// initialised.
class RequestFiles : public ::testing::Test {
 protected:
  // Fills `name` with `size` copies of 'b' and returns its full path, ready to follow an '@'.
  std::string write(const std::string& name, std::size_t size) {
    std::ofstream(dir_ / name, std::ios::binary) << std::string(size, 'b');
    return (dir_ / name).string();
  }

  test::TempTree tree_;
  std::filesystem::path dir_ = tree_.root();
};

// Gives "ok" or the message, so a failed EXPECT_EQ prints the error.
std::string error_of(const Result<std::optional<std::string>>& body) {
  return body ? "ok" : body.error();
}

// 64 MiB is 67,108,864 bytes: that many pass and 67,108,865 fail, the file case through its fstat
// size before any read.
TEST_F(RequestFiles, BodiesUpTo64MiB) {
  EXPECT_EQ(*read_request_body(std::nullopt), std::nullopt);
  EXPECT_EQ(*read_request_body("plain text"), "plain text");
  EXPECT_EQ(*read_request_body(""), "");
  EXPECT_EQ(*read_request_body("@" + write("small", 3)), "bbb");
  EXPECT_EQ(read_request_body("@" + write("full", kRequestBodyLimit))->value().size(),
            kRequestBodyLimit);
  EXPECT_EQ(error_of(read_request_body("@" + write("over", kRequestBodyLimit + 1))),
            "The request body exceeds 64 MiB");
  EXPECT_EQ(error_of(read_request_body(std::string(kRequestBodyLimit + 1, 'x'))),
            "The request body exceeds 64 MiB");
}

TEST_F(RequestFiles, StandardInputIsReadToItsEnd) {
  // An empty pipe, then sizes either side of the limit.
  for (std::size_t size : {std::size_t{0}, kRequestBodyLimit, kRequestBodyLimit + 1}) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // A non-blocking pipe, as some launchers leave standard input, is waited on.
    ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
    // Loops because a pipe write may be partial, then closes so the reader sees end of file.
    std::thread writer([&] {
      std::string data(size, 'x');
      for (std::size_t done = 0; done < data.size();) {
        ssize_t n = ::write(fds[1], data.data() + done, data.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
      ::close(fds[1]);
    });
    auto body = read_request_body("@-", fds[0]);
    ::close(fds[0]);  // lets a writer blocked on a refused body finish
    writer.join();
    if (size <= kRequestBodyLimit) {
      ASSERT_TRUE(body) << body.error();
      EXPECT_EQ(body->value().size(), size);
    } else {
      EXPECT_EQ(error_of(body), "The request body exceeds 64 MiB");
    }
  }
}

// The link and the missing file fail at open; the folder, FIFO and device do open, the FIFO
// without waiting for a writer because of O_NONBLOCK, then fail the regular-file check.
TEST_F(RequestFiles, BodyFilesMustBeRegularAndNotLinks) {
  write("real", 1);
  std::filesystem::create_symlink(dir_ / "real", dir_ / "link");
  std::filesystem::create_directory(dir_ / "folder");
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  const std::string not_regular = "Request bodies must use regular files or @- for stdin";
  EXPECT_EQ(error_of(read_request_body("@" + (dir_ / "link").string())),
            "Couldn't safely open the request body file");
  EXPECT_EQ(error_of(read_request_body("@" + (dir_ / "missing").string())),
            "Couldn't safely open the request body file");
  EXPECT_EQ(error_of(read_request_body("@" + (dir_ / "folder").string())), not_regular);
  EXPECT_EQ(error_of(read_request_body("@" + (dir_ / "fifo").string())), not_regular);
  EXPECT_EQ(error_of(read_request_body("@/dev/null")), not_regular);
}

TEST_F(RequestFiles, OutputFilesAreNewAndPrivate) {
  // A zero umask shows the 0600 comes from create_output_file itself; the old mask is put back
  // straight after.
  const mode_t old_mask = ::umask(0);
  auto created = create_output_file((dir_ / "out").string());
  ::umask(old_mask);
  ASSERT_TRUE(created) << created.error();
  ASSERT_TRUE(finish_output_file(*created, "answer"));
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "out").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  std::ifstream in(dir_ / "out");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "answer");

  std::filesystem::create_symlink(dir_ / "target", dir_ / "dangling");
  const std::string refused =
      "Couldn't create a new private output file; existing files are never overwritten";
  // O_EXCL refuses the existing file and the dangling link alike, and the missing folder fails at
  // open; target stays absent afterwards, so nothing was made through the link.
  for (const char* name : {"out", "dangling", "no-such-folder/out"}) {
    auto again = create_output_file((dir_ / name).string());
    ASSERT_FALSE(again) << name;
    EXPECT_EQ(again.error(), refused);
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ / "target"));
}

}  // namespace
}  // namespace keplux
