/*
 * Tests list_publish_files on temporary trees built with SiteTree: the order of the listed paths,
 * what is skipped silently, what stops the walk and with which message, and the exact limits on
 * depth, file count and directory entries. Each test builds its tree, then lists it through the
 * walk helper, which first opens the tree's site folder.
 */
#include "files/publish_walk.h"

#include <functional>

#include <gtest/gtest.h>

#include "support/files.h"
#include "support/temp_tree.h"

namespace keplux {
namespace {

using test::SiteTree;

// A failure to open the folder comes back with its own message, so an assertion on the error text
// sees that message and not a listing error.
Result<std::vector<std::string>> walk(const SiteTree& tree) {
  auto folder = open_selected_folder(tree.site().string());
  if (!folder) return fail(folder.error());
  return list_publish_files(*folder);
}

// The folder "a" sorts before "a.txt", so its files come first.
TEST(ListPublishFiles, ListsFilesInByteOrderWithSubfoldersWhereTheyFallAndSkipsToolFolders) {
  SiteTree tree;
  // Byte order puts ".well-known" and "B.txt" before any lower-case name. "sub/target/id_rsa"
  // shows that a skip wins over the private-name check: "target" is skipped at any depth, so
  // id_rsa is never looked at, and "sub" yields nothing.
  for (const char* f : {"index.html", "b.css", "a/z.js", "a/b/c.txt", "B.txt", "a.txt",
                        ".well-known/security.txt", ".git/config", "node_modules/x/.env",
                        "sub/target/id_rsa", ".DS_Store", ".keplux/app.json", ".ai/notes"}) {
    tree.file(f);
  }
  tree.dir("empty");
  auto files = walk(tree);
  ASSERT_TRUE(files) << files.error();
  EXPECT_EQ(*files, (std::vector<std::string>{".well-known/security.txt", "B.txt", "a/b/c.txt",
                                              "a/z.js", "a.txt", "b.css", "index.html"}));
}

TEST(ListPublishFiles, RefusesWhatMustNotBePublished) {
  const std::string private_files =
      "That folder includes private-looking files. Choose a public/build folder instead";
  // The dangling and folder links fail as links because each entry is inspected without following
  // it. The control-character and backslash names pass the UTF-8 and private checks and are
  // refused by the path check.
  struct Case {
    const char* what;
    std::function<void(const SiteTree&)> make;
    std::string message;
  } cases[] = {
      {".env", [](auto& t) { t.file(".env"); }, private_files},
      {"id_ed25519", [](auto& t) { t.file("deep/id_ed25519"); }, private_files},
      {"Credentials.JSON", [](auto& t) { t.file("Credentials.JSON"); }, private_files},
      {"a key", [](auto& t) { t.file("certs/site.PEM"); }, private_files},
      {"private folder", [](auto& t) { t.file(".secrets/x.txt"); }, private_files},
      {"file link", [](auto& t) { t.link("page.html", "index.html"); },
       "Remove symbolic links from the folder before publishing"},
      {"dangling link", [](auto& t) { t.link("gone", "/nonexistent"); },
       "Remove symbolic links from the folder before publishing"},
      {"folder link", [](auto& t) { t.link("assets", "/etc"); },
       "Remove symbolic links from the folder before publishing"},
      {"fifo", [](auto& t) { t.fifo("pipe"); },
       "The folder contains a special file, not a regular file"},
      {"non-UTF-8 name", [](auto& t) { t.file("caf\xe9.html"); }, "Filenames must be UTF-8"},
      {"control character", [](auto& t) { t.file("tab\there.html"); }, "Unsafe file path"},
      {"backslash", [](auto& t) { t.file("a\\b.html"); }, "Unsafe file path"},
  };
  // Each case starts from a tree holding only index.html, which alone would list fine, so the
  // refusal comes from the one entry the case adds.
  for (const auto& c : cases) {
    SiteTree tree;
    tree.file("index.html");
    c.make(tree);
    auto files = walk(tree);
    ASSERT_FALSE(files) << c.what;
    EXPECT_EQ(files.error(), c.message) << c.what;
  }
}

TEST(ListPublishFiles, AllowsThirtyTwoNestedFoldersButNotThirtyThree) {
  // The root is visited at depth 0 and each "d/" adds one. With 32 levels the innermost folder is
  // at depth 32, still allowed because only depth > 32 fails; with 33 levels the walk reaches
  // depth 33 and fails.
  for (int depth : {32, 33}) {
    SiteTree tree;
    std::string path;
    for (int i = 0; i < depth; ++i) path += "d/";
    tree.file(path + "leaf.html");
    auto files = walk(tree);
    if (depth == 32) {
      ASSERT_TRUE(files) << files.error();
      EXPECT_EQ(*files, std::vector<std::string>{path + "leaf.html"});
    } else {
      ASSERT_FALSE(files);
      EXPECT_EQ(files.error(), "The folder has too many files or nested directories");
    }
  }
}

TEST(ListPublishFiles, AllowsTenThousandFilesButNotOneMore) {
  SiteTree tree;
  for (int i = 0; i < 5000; ++i) {
    tree.file("a/" + std::to_string(i), "");
    tree.file("b/" + std::to_string(i), "");
  }
  auto files = walk(tree);
  ASSERT_TRUE(files) << files.error();
  EXPECT_EQ(files->size(), 10000u);

  // "c" sorts after "a" and "b", so when it is reached 10,000 paths are already kept and the >=
  // check refuses it.
  tree.file("c", "");
  files = walk(tree);
  ASSERT_FALSE(files);
  EXPECT_EQ(files.error(), "The folder has too many files");
}

TEST(ListPublishFiles, RefusesAFolderWithMoreThanTenThousandEntriesEvenWhenSkipped) {
  SiteTree tree;
  // 10,000 names fill the root's listing exactly. The next entry, ".git", makes the listing fail
  // before the skip list is consulted.
  for (int i = 0; i < 10000; ++i) tree.file(std::to_string(i), "");
  ASSERT_TRUE(walk(tree));
  tree.file(".git/HEAD", "");  // skipped, but still an entry read from the directory
  auto files = walk(tree);
  ASSERT_FALSE(files);
  EXPECT_EQ(files.error(), "The folder has too many directory entries");
}

}  // namespace
}  // namespace keplux
