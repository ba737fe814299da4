/*
 * Tests the private-file primitives against a temporary tree, each with a fresh TempTree whose
 * root is opened as a PrivateDir. They cover fresh random identifiers, the creation of reserved
 * files, whole-content writes, and opening with and without create. They also cover the refusal of
 * names that leave the directory and the removal of files. Umask changes are scoped by
 * ScopedUmask, so the process mask is restored even when an assertion returns early.
 */
#include "store/private_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "store/storage_paths.h"
#include "support/files.h"
#include "support/temp_tree.h"

namespace keplux {
namespace {

using test::file_mode;
using test::read_file;
using test::TempTree;

// Restores the process umask at the end of a scope.
class ScopedUmask {
 public:
  // ::umask installs the new mask and returns the previous one, which is kept here for the
  // destructor to put back.
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

// Fifty draws must all match the hex pattern, and the set must hold fifty entries, so no
// identifier repeated within this run.
TEST(PrivateIdentifier, Is32LowerHexDigitsAndFresh) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto id = private_identifier();
    ASSERT_TRUE(id) << id.error();
    EXPECT_TRUE(std::regex_match(*id, std::regex("[0-9a-f]{32}"))) << *id;
    seen.insert(*id);
  }
  EXPECT_EQ(seen.size(), 50u);
}

TEST(ReservePrivateFile, CreatesFreshEmptyFilesWithExactModeWhateverTheUmask) {
  TempTree tree;
  ScopedUmask mask(0277);  // would leave 0400 without the explicit mode change
  auto first = reserve_private_file(tree.dir(), "request-response");
  auto second = reserve_private_file(tree.dir(), "request-response");
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(second) << second.error();
  EXPECT_NE(first->path, second->path);
  // Both reservations are checked alike: named under the tree root with the fixed prefix, exact
  // mode, empty, and with name matching the shown path's last component.
  for (const auto* reserved : {&*first, &*second}) {
    EXPECT_EQ(reserved->path.parent_path(), tree.root());
    EXPECT_TRUE(std::regex_match(reserved->path.filename().string(),
                                 std::regex("request-response-[0-9a-f]{32}\\.json")));
    EXPECT_EQ(file_mode(reserved->path), 0600);
    EXPECT_EQ(read_file(reserved->path), "");
    // The handle is open for reading and writing and passes the private-file checks.
    EXPECT_EQ(reserved->name, reserved->path.filename().string());
    // A read-only open runs the descriptor checks (regular, owner, mode 0600, one link), so
    // success confirms what the reservation produced.
    EXPECT_TRUE(open_private_file(reserved->dir, reserved->name, false));
  }
}

TEST(ReservePrivateFile, FailsInADirectoryThatIsNotOpen) {
  // Never the working directory instead.
  auto reserved = reserve_private_file(PrivateDir(), "write");
  ASSERT_FALSE(reserved);
  EXPECT_EQ(reserved.error(), "Couldn't reserve a private response file");
}

TEST(WritePrivateFile, ReplacesTheWholeContent) {
  TempTree tree;
  auto reserved = reserve_private_file(tree.dir(), "creation-response");
  ASSERT_TRUE(reserved);
  ASSERT_TRUE(write_private_file(reserved->file, std::string(10000, 'a')));
  // ftruncate runs before the write, so no 'a' from the 10000-byte content survives after the five
  // bytes of "short".
  ASSERT_TRUE(write_private_file(reserved->file, "short"));
  EXPECT_EQ(read_file(reserved->path), "short");
}

TEST(WritePrivateFile, ReadOnlyHandleFailsWithItsMessage) {
  TempTree tree;
  auto reserved = reserve_private_file(tree.dir(), "creation-response");
  ASSERT_TRUE(reserved);
  // This handle is opened O_RDONLY, so ftruncate fails and write_private_file returns its single
  // message.
  auto read_only = open_private_file(reserved->dir, reserved->name, false);
  ASSERT_TRUE(read_only);
  auto written = write_private_file(*read_only, "x");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "Couldn't save the creation response privately");
}

TEST(OpenPrivateFile, CreatesMissingFileWithMode600WhateverTheUmask) {
  TempTree tree;
  ScopedUmask mask(0277);
  auto path = tree.root() / "apps.lock";
  auto created = open_private_file(tree.dir(), "apps.lock", true);
  ASSERT_TRUE(created) << created.error();
  EXPECT_EQ(file_mode(path), 0600);
  // Opening again (existing file, create flag) neither truncates nor fails.
  test::write_file(path, "kept");
  // The O_EXCL open fails with EEXIST, and the second openat has no O_TRUNC, so the existing
  // content stays.
  ASSERT_TRUE(open_private_file(tree.dir(), "apps.lock", true));
  EXPECT_EQ(read_file(path), "kept");
}

TEST(OpenPrivateFile, MissingFileWithoutCreateFails) {
  TempTree tree;
  auto path = tree.root() / "none.json";
  // Without create the plain openat fails with ENOENT, giving the unsafe-open message with the
  // shown path, and nothing is created.
  auto opened = open_private_file(tree.dir(), "none.json", false);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), "Couldn't safely open private file " + path.string());
  EXPECT_EQ(test::snapshot(path), "absent");
}

// A name is one entry of its directory: nothing that climbs out of it or reaches below it.
TEST(OpenPrivateFile, RefusesNamesThatLeaveTheDirectory) {
  TempTree tree;
  std::filesystem::create_directory(tree.root() / "inner");
  const PrivateDir inner = *prepare_private_dir(tree.root() / "inner");
  test::write_file(tree.root() / "outside.json", "{}");
  const std::string before = test::snapshot(tree.root() / "outside.json");
  // Each name fails is_plain_name before any system call: empty, ".", "..", a '/' inside, or an
  // embedded NUL in the three-byte string.
  for (std::string name : {std::string(), std::string("."), std::string(".."),
                           std::string("../outside.json"), std::string("../new.json"),
                           std::string("sub/x.json"), std::string("x\0y", 3)}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(open_private_file(inner, name, true));
    EXPECT_FALSE(remove_private_file(inner, name));
  }
  EXPECT_EQ(test::snapshot(tree.root() / "outside.json"), before);
  EXPECT_EQ(test::snapshot(tree.root() / "new.json"), "absent");
  // The inner directory stays empty, so no refused name led to a file being created.
  EXPECT_TRUE(test::list_dir(tree.root() / "inner").empty());
}

TEST(RemovePrivateFile, RemovesAndToleratesAMissingFile) {
  TempTree tree;
  auto path = tree.root() / "x.json";
  test::write_file(path, "{}");
  ASSERT_TRUE(remove_private_file(tree.dir(), "x.json"));
  EXPECT_EQ(test::snapshot(path), "absent");
  // The second removal meets ENOENT, which counts as already deleted.
  EXPECT_TRUE(remove_private_file(tree.dir(), "x.json"));
  // A name that can't be unlinked (a directory) gives the primitive's one message.
  std::filesystem::create_directories(tree.root() / "dir" / "inner");
  // unlinkat with flags 0 cannot remove a directory, and that error is not ENOENT, so the removal
  // fails.
  auto removed = remove_private_file(tree.dir(), "dir");
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error(), "Couldn't remove the saved recovery response");
}

}  // namespace
}  // namespace keplux
