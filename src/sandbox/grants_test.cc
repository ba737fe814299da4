/*
 * Tests the grant rules. is_broad_or_private is checked against path tables for a home under /home
 * and for one elsewhere. GrantList is checked on a real test tree that contains links, so
 * canonical resolution, merging, sorting and refusal messages all run against the filesystem.
 */
#include "sandbox/grants.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/run_program.h"

namespace keplux {
namespace {

namespace fs = std::filesystem;

// Refused: HOME, HOME's exact shared dot-folders, anything at or below a credential folder, and
// the exact system folders. Folders below the shared and system ones pass, and look-alike names
// differ by a whole component, such as .sshx or a longer user name.
TEST(BroadOrPrivate, RefusesHomeItsSharedFoldersCredentialsAndSystemFolders) {
  const std::string home = "/home/ana";
  struct Case {
    const char* path;
    bool refused;
  } cases[] = {
      {"/home/ana", true},
      {"/home/ana/.config", true},
      {"/home/ana/.local", true},
      {"/home/ana/.local/share", true},
      {"/home/ana/.local/state", true},
      {"/home/ana/.cache", true},
      {"/home/ana/.ssh", true},
      {"/home/ana/.ssh/keys/site", true},
      {"/home/ana/.gnupg", true},
      {"/home/ana/.aws/cli", true},
      {"/home/ana/.azure", true},
      {"/", true},
      {"/home", true},
      {"/root", true},
      {"/tmp", true},
      {"/var", true},
      {"/etc", true},
      {"/usr", true},
      {"/run", true},
      {"/dev", true},
      {"/proc", true},
      {"/sys", true},
      // Below those, and look-alikes, are ordinary project folders.
      {"/home/ana/project", false},
      {"/home/ana/.sshx", false},
      {"/home/ana/.config/keplux", false},
      {"/home/ana/.local/share/keplux", false},
      {"/home/anax", false},
      {"/tmp/site", false},
      {"/usr/share/doc", false},
      {"/home/bob", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_broad_or_private(c.path, home), c.refused) << c.path;
  }
}

// Every ancestor of HOME is refused, /srv included, though /srv is not in the system list;
// siblings and look-alikes are not.
TEST(BroadOrPrivate, RefusesEveryFolderThatHoldsHomeWhereverHomesLive) {
  const std::string home = "/srv/users/ana";
  struct Case {
    const char* path;
    bool refused;
  } cases[] = {
      {"/srv/users/ana", true},
      {"/srv/users", true},
      {"/srv", true},
      {"/srv/users/ana/project", false},
      {"/srv/users/bob", false},
      {"/srv/usersx", false},
      {"/srv/other", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_broad_or_private(c.path, home), c.refused) << c.path;
  }
}

class GrantListTest : public ::testing::Test {
 protected:
  // home_ is the canonical form of the test home, as GrantList requires, so expected paths compare
  // equal to resolved ones.
  GrantListTest() : home_(fs::canonical(tree_.home()).string()) {
    fs::create_directories(tree_.home() / "project/site");
    fs::create_directories(tree_.home() / ".ssh");
    std::ofstream(tree_.home() / "project/body.json") << "{}";
    // One link resolves to the project and must merge into its grant; the other resolves into .ssh
    // and must be refused once resolved.
    fs::create_symlink(tree_.home() / "project", tree_.home() / "link");
    fs::create_symlink(tree_.home() / ".ssh", tree_.home() / "innocent");
  }
  test::TestHome tree_;
  std::string home_;
};

TEST_F(GrantListTest, ResolvesMergesAndSorts) {
  GrantList grants(home_);
  // Five requests collapse to three grants: the link and the trailing-slash form both resolve to
  // project, whose read-only and writable requests merge into writable; the repeated site request
  // stays one read-only grant.
  ASSERT_TRUE(grants.add(home_ + "/project/site", false));
  ASSERT_TRUE(grants.add(home_ + "/link", false));  // resolved to the project
  ASSERT_TRUE(grants.add(home_ + "/project/", true));
  ASSERT_TRUE(grants.add(home_ + "/project/body.json", false));
  ASSERT_TRUE(grants.add(home_ + "/project/site", false));
  auto sorted = grants.sorted();
  ASSERT_EQ(sorted.size(), 3u);
  EXPECT_EQ(sorted[0].path, home_ + "/project");
  EXPECT_TRUE(sorted[0].writable);  // read-only and writable requests merge into writable
  EXPECT_EQ(sorted[1].path, home_ + "/project/body.json");
  EXPECT_FALSE(sorted[1].writable);
  EXPECT_EQ(sorted[2].path, home_ + "/project/site");
  EXPECT_FALSE(sorted[2].writable);
}

TEST_F(GrantListTest, RefusalsNameTheRule) {
  // Each case hits one rule. A missing path fails resolution. HOME, project/.. (which resolves to
  // HOME), .ssh, a link into .ssh and /tmp are broad; these are refused before the writable check.
  // A file requested writable fails the directory rule.
  struct Case {
    std::string path;
    bool writable;
    std::string message;
  } cases[] = {
      {home_ + "/missing", false, "Couldn't resolve an approved sandbox file/folder"},
      {home_, false, std::string(kBroadGrantMessage)},
      {home_ + "/project/..", true, std::string(kBroadGrantMessage)},
      {home_ + "/.ssh", false, std::string(kBroadGrantMessage)},
      {home_ + "/innocent", false, std::string(kBroadGrantMessage)},  // a link into .ssh
      {"/tmp", true, std::string(kBroadGrantMessage)},
      {home_ + "/project/body.json", true, "Sandbox output grants must be directories"},
  };
  for (const Case& c : cases) {
    GrantList grants(home_);
    auto added = grants.add(c.path, c.writable);
    ASSERT_FALSE(added) << c.path;
    EXPECT_EQ(added.error(), c.message) << c.path;
    // A refused request leaves the list unchanged, here still empty.
    EXPECT_TRUE(grants.sorted().empty());
  }
}

}  // namespace
}  // namespace keplux
