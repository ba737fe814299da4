#include "files/folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "support/files.h"
#include "support/temp_tree.h"

namespace keplux {
namespace {

using test::SiteTree;

TEST(OpenSelectedFolder, ResolvesLinksInEarlierComponentsToTheCanonicalPath) {
  SiteTree tree;
  tree.file("index.html", "hi");
  ASSERT_EQ(::symlink(tree.root().c_str(), (tree.root() / "alias").c_str()), 0);
  auto folder = open_selected_folder((tree.root() / "alias" / "site").string());
  ASSERT_TRUE(folder) << folder.error();
  EXPECT_EQ(folder->path, std::filesystem::canonical(tree.site()).string());
  EXPECT_TRUE(static_cast<bool>(folder->dir));
  EXPECT_TRUE(::fcntl(folder->dir.get(), F_GETFD) & FD_CLOEXEC);
}

TEST(OpenSelectedFolder, RefusesLinksMissingPathsAndFiles) {
  SiteTree tree;
  tree.file("index.html");
  ASSERT_EQ(::symlink(tree.site().c_str(), (tree.root() / "link").c_str()), 0);
  struct Case {
    std::filesystem::path path;
    std::string message;
  } cases[] = {
      {tree.root() / "link", "Choose a real folder, not a symbolic link"},
      {tree.root() / "missing", "Couldn't read the selected folder"},
      {tree.site() / "index.html", "Couldn't safely open the selected folder"},
  };
  for (const auto& c : cases) {
    auto folder = open_selected_folder(c.path.string());
    ASSERT_FALSE(folder) << c.path;
    EXPECT_EQ(folder.error(), c.message) << c.path;
  }
}

TEST(OpenSelectedFolder, NeverOpensTheTargetOfALinkSwappedInWhileItOpens) {
  // The folder keeps being replaced by a link to another folder and put back, as someone with
  // write access to its parent could do while `origin run` reopens it for every request.
  SiteTree tree;
  tree.file("index.html");
  const std::filesystem::path other = tree.root() / "other";
  std::filesystem::create_directory(other);
  struct stat real {};
  ASSERT_EQ(::stat(tree.site().c_str(), &real), 0);
  const std::filesystem::path parked = tree.root() / "parked";
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    while (!stop) {
      std::filesystem::rename(tree.site(), parked);
      std::filesystem::create_directory_symlink(other, tree.site());
      std::filesystem::remove(tree.site());
      std::filesystem::rename(parked, tree.site());
    }
  });
  int opened_other = 0;
  for (int i = 0; i < 4000; ++i) {
    auto folder = open_selected_folder(tree.site().string());
    if (!folder) continue;  // refused: the folder was away or a link when it was looked at
    struct stat st {};
    if (::fstat(folder->dir.get(), &st) != 0 || st.st_ino != real.st_ino ||
        st.st_dev != real.st_dev) {
      ++opened_other;
    }
  }
  stop = true;
  swapper.join();
  EXPECT_EQ(opened_other, 0);
}

TEST(OpenFileInFolder, OpensRegularFilesOneComponentAtATime) {
  SiteTree tree;
  tree.file("sub/page.html", "page");
  auto folder = open_selected_folder(tree.site().string());
  ASSERT_TRUE(folder);
  for (std::string_view relative : {"sub/page.html", "sub//page.html"}) {
    auto file = open_file_in_folder(*folder, relative);
    ASSERT_TRUE(file) << relative << ": " << file.error();
    char buf[8] = {};
    EXPECT_EQ(::read(file->get(), buf, sizeof buf), 4);
    EXPECT_STREQ(buf, "page");
  }
}

TEST(OpenFileInFolder, RefusesUnsafePathsLinksAndSpecialFilesWithoutBlocking) {
  SiteTree tree;
  tree.file("sub/page.html");
  tree.file("plain.txt");
  tree.link("page-link.html", "sub/page.html");
  tree.link("sub-link", "sub");
  tree.link("outside", "/etc");
  tree.fifo("pipe");  // opening it blocking would hang the test
  auto folder = open_selected_folder(tree.site().string());
  ASSERT_TRUE(folder);

  const std::string unsafe_open = "Couldn't safely open a file inside the selected folder";
  struct Case {
    std::string relative;
    std::string message;
  } cases[] = {
      {"", "Missing file path"},
      {"/", "Unsafe file path"},
      {"/etc/passwd", "Unsafe file path"},
      {"../site/plain.txt", "Unsafe file path"},
      {"sub/../plain.txt", "Unsafe file path"},
      {"./plain.txt", "Unsafe file path"},
      {std::string("plain.txt\0x", 11), "Unsafe file path"},
      {"missing.html", unsafe_open},
      {"page-link.html", unsafe_open},
      {"sub-link/page.html", unsafe_open},
      {"outside/passwd", unsafe_open},
      {"plain.txt/x", unsafe_open},
      {"pipe", "Only regular files can be served or published"},
      {"sub", "Only regular files can be served or published"},
  };
  for (const auto& c : cases) {
    auto file = open_file_in_folder(*folder, c.relative);
    ASSERT_FALSE(file) << c.relative;
    EXPECT_EQ(file.error(), c.message) << c.relative;
  }
}

TEST(OpenFileInFolder, ALinkMadeAfterTheFolderWasOpenedCannotRedirectAnOpen) {
  SiteTree tree;
  tree.file("assets/app.js");
  auto folder = open_selected_folder(tree.site().string());
  ASSERT_TRUE(folder);
  std::filesystem::remove_all(tree.site() / "assets");
  tree.link("assets", "/etc");
  auto file = open_file_in_folder(*folder, "assets/passwd");
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error(), "Couldn't safely open a file inside the selected folder");
}

TEST(ReadFileInFolder, EnforcesTheLimitExactlyAndRefusesCredentials) {
  SiteTree tree;
  constexpr size_t kLimit = 1048576;
  tree.file("exact.bin", std::string(kLimit, 'a'));
  tree.file("over.bin", std::string(kLimit + 1, 'a'));
  tree.file("key.txt", "notes\n-----BEGIN OPENSSH PRIVATE KEY-----\nb3Blbn\n");
  auto folder = open_selected_folder(tree.site().string());
  ASSERT_TRUE(folder);

  auto exact = read_file_in_folder(*folder, "exact.bin", kLimit);
  ASSERT_TRUE(exact) << exact.error();
  EXPECT_EQ(exact->size(), kLimit);

  auto over = read_file_in_folder(*folder, "over.bin", kLimit);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "That file exceeds this operation's size limit");

  auto key = read_file_in_folder(*folder, "key.txt", kLimit);
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error(), "That file appears to contain a private credential");

  auto missing = read_file_in_folder(*folder, "nope.txt", kLimit);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Couldn't safely open a file inside the selected folder");
}

}  // namespace
}  // namespace keplux
