/*
 * Tests how private storage roots are chosen and how their directories are made. Roots come from
 * the XDG variables or HOME and must be absolute, and every level the code creates ends at mode
 * 0700 whatever the umask. A loose mode is restored only on the storage directory itself, not on
 * existing parents. Links, plain files and other users' directories are refused as storage, while
 * links and ".." above the roots are followed. Environment changes go through ScopedEnv, and the
 * checks that need another owner run only as root.
 */
#include "store/storage_paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/files.h"
#include "support/scoped_env.h"
#include "support/temp_tree.h"

namespace keplux {
namespace {

using test::ScopedEnv;
using test::file_mode;
using test::TempTree;

TEST(ResolveStorageRoot, FollowsTheXdgAndHomeRules) {
  struct Case {
    const char* xdg_name;
    const char* xdg;
    const char* home;
    const char* suffix;
    const char* root;     // expected root, or nullptr
    const char* message;  // expected message otherwise
  };
  // Rows cover each branch. A trailing slash disappears ("/x/data/" gives "/x/data/keplux"), an
  // empty XDG value counts as unset, and HOME is not looked at, even when relative, once XDG is
  // set. The message names the call's XDG variable even when HOME is what is wrong.
  const Case cases[] = {
      {"XDG_DATA_HOME", "/x/data", "/home/u", ".local/share", "/x/data/keplux", nullptr},
      {"XDG_DATA_HOME", "/x/data/", "/home/u", ".local/share", "/x/data/keplux", nullptr},
      {"XDG_DATA_HOME", "", "/home/u", ".local/share", "/home/u/.local/share/keplux", nullptr},
      {"XDG_DATA_HOME", nullptr, "/home/u", ".local/share", "/home/u/.local/share/keplux", nullptr},
      {"XDG_STATE_HOME", nullptr, "/home/u", ".local/state", "/home/u/.local/state/keplux", nullptr},
      {"XDG_DATA_HOME", "/x", "relative", ".local/share", "/x/keplux", nullptr},
      {"XDG_DATA_HOME", "data", "/home/u", ".local/share", nullptr,
       "XDG_DATA_HOME and HOME must use absolute paths"},
      {"XDG_DATA_HOME", nullptr, "home/u", ".local/share", nullptr,
       "XDG_DATA_HOME and HOME must use absolute paths"},
      {"XDG_STATE_HOME", "", "home/u", ".local/state", nullptr,
       "XDG_STATE_HOME and HOME must use absolute paths"},
      {"XDG_DATA_HOME", nullptr, nullptr, ".local/share", nullptr,
       "Set HOME or the XDG storage paths before using app commands"},
      {"XDG_DATA_HOME", "", "", ".local/share", nullptr,
       "Set HOME or the XDG storage paths before using app commands"},
  };
  for (const auto& c : cases) {
    auto root = resolve_storage_root(c.xdg_name, c.xdg, c.home, c.suffix);
    // The label names the inputs, so a failing row can be identified.
    std::string label = std::string(c.xdg_name) + "=" + (c.xdg ? c.xdg : "(unset)") +
                        " HOME=" + (c.home ? c.home : "(unset)");
    if (c.root) {
      ASSERT_TRUE(root) << label << ": " << root.error();
      EXPECT_EQ(root->string(), c.root) << label;
    } else {
      ASSERT_FALSE(root) << label;
      EXPECT_EQ(root.error(), c.message) << label;
    }
  }
}

TEST(StoragePathsTest, CreatesPrivateTreeAndRepairsLooseModes) {
  TempTree tree;
  std::string home = (tree.root() / "home").string();
  ScopedEnv env;
  // The empty XDG_DATA_HOME and the unset XDG_STATE_HOME test both ways a variable counts as
  // absent, and both fall back to HOME.
  env.set("HOME", home).set("XDG_DATA_HOME", "").unset("XDG_STATE_HOME");

  auto paths = storage_paths();
  ASSERT_TRUE(paths) << paths.error();
  EXPECT_EQ(paths->data_dir, tree.root() / "home/.local/share/keplux");
  EXPECT_EQ(paths->sessions_dir, tree.root() / "home/.local/state/keplux/sessions");
  // Directories the call created, from home down, must be exactly 0700.
  for (const char* dir : {"home", "home/.local", "home/.local/share", "home/.local/share/keplux",
                          "home/.local/state/keplux", "home/.local/state/keplux/sessions"}) {
    EXPECT_EQ(file_mode(tree.root() / dir), 0700) << dir;
  }

  // A loose mode set by the same user is put back; the parents it didn't create are left alone.
  ::chmod(paths->data_dir.c_str(), 02755);
  ::chmod((tree.root() / "home/.local").c_str(), 0755);
  // On the second call all parents already exist and are opened by name only, so only keplux goes
  // through the mode check. Its 02755, setgid bit included, is set back to 0700, while home/.local
  // keeps 0755.
  ASSERT_TRUE(storage_paths());
  EXPECT_EQ(file_mode(paths->data_dir), 0700);
  EXPECT_EQ(file_mode(tree.root() / "home/.local"), 0755);
}

TEST(StoragePathsTest, NewParentsArePrivateWhateverTheUmask) {
  // Under umask 0277 a plain mkdir(0700) gives 0500, and the next level could not be created.
  TempTree tree;
  std::string home = (tree.root() / "home").string();
  ScopedEnv env;
  env.set("HOME", home).unset("XDG_DATA_HOME").unset("XDG_STATE_HOME");
  // The umask is restored straight after the call, before any ASSERT can return early and leave it
  // at 0277 for later tests.
  mode_t previous = ::umask(0277);
  auto paths = storage_paths();
  ::umask(previous);
  ASSERT_TRUE(paths) << paths.error();
  for (const char* dir : {"home", "home/.local", "home/.local/share", "home/.local/share/keplux",
                          "home/.local/state", "home/.local/state/keplux/sessions"}) {
    EXPECT_EQ(file_mode(tree.root() / dir), 0700) << dir;
  }
}

TEST(PreparePrivateDir, RefusesWhatIsNotOurOwnDirectory) {
  TempTree tree;
  auto real = tree.root() / "real";
  std::filesystem::create_directories(real);

  auto link = tree.root() / "link";
  std::filesystem::create_directory_symlink(real, link);
  // The last component is opened with O_NOFOLLOW, which fails on the link, and fstatat then
  // confirms a link, giving the refusal message.
  auto prepared = prepare_private_dir(link);
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error(),
            "Storage must be a directory owned by you, not a symbolic link: " + link.string());

  auto file = tree.root() / "file";
  test::write_file(file, "");
  // mkdirat reports EEXIST, and the directory open fails on a regular file that is not a link, so
  // the generic message is returned.
  prepared = prepare_private_dir(file);
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error(), "Couldn't prepare private storage at " + file.string());

  auto beneath_file = file / "sub";
  // The ancestor walk tries to open "file" as a directory, which fails with an error other than
  // ENOENT. The walk stops there instead of stepping further up.
  prepared = prepare_private_dir(beneath_file);
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error(), "Couldn't prepare private storage at " + beneath_file.string());

  // Only root can hand a directory to another uid. Without root this part is skipped.
  if (::geteuid() == 0) {
    auto foreign = tree.root() / "foreign";
    std::filesystem::create_directories(foreign);
    ::chmod(foreign.c_str(), 0755);
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    prepared = prepare_private_dir(foreign);
    ASSERT_FALSE(prepared);
    EXPECT_EQ(prepared.error(),
              "Storage must be a directory owned by you, not a symbolic link: " + foreign.string());
    // Ownership is checked before fchmod, so a refused directory keeps its mode.
    EXPECT_EQ(file_mode(foreign), 0755);  // someone else's directory is never changed
  }
}

// Links above the storage roots are the user's own business (a home reached through a link is
// common); the storage directories themselves, sessions included, are never links.
TEST(StoragePathsTest, FollowsLinksAboveTheRootsButNotInTheTree) {
  TempTree tree;
  std::filesystem::create_directories(tree.root() / "real");
  std::filesystem::create_directory_symlink(tree.root() / "real", tree.root() / "linked");
  // The data path goes through the link "linked" and the missing "new". The nearest existing
  // ancestor is reached by name, following the link, and new, data and keplux are created beneath
  // it.
  const std::string data = (tree.root() / "linked/new/data").string();
  const std::string state = (tree.root() / "linked/state").string();
  ScopedEnv env;
  // HOME points nowhere, so the roots come only from the XDG values.
  env.set("HOME", "/nonexistent").set("XDG_DATA_HOME", data).set("XDG_STATE_HOME", state);

  auto paths = storage_paths();
  ASSERT_TRUE(paths) << paths.error();
  EXPECT_EQ(paths->data_dir, tree.root() / "linked/new/data/keplux");
  // Reading through "real" shows the directories were made in the link's target.
  EXPECT_EQ(file_mode(tree.root() / "real/new/data/keplux"), 0700);
  EXPECT_EQ(file_mode(tree.root() / "real/state/keplux/sessions"), 0700);

  // The sessions directory swapped for a link to a directory of ours is refused.
  const auto sessions = tree.root() / "real/state/keplux/sessions";
  std::filesystem::rename(sessions, tree.root() / "real/elsewhere");
  std::filesystem::create_directory_symlink(tree.root() / "real/elsewhere", sessions);
  // The state root is reached through its parents by name, but sessions is opened with O_NOFOLLOW
  // inside it. The swapped-in link is therefore refused even though it leads to a directory of
  // ours.
  auto refused = storage_paths();
  ASSERT_FALSE(refused);
  // The message shows the path built from the XDG value, not the resolved one.
  EXPECT_EQ(refused.error(), "Storage must be a directory owned by you, not a symbolic link: " +
                                 (tree.root() / "linked/state/keplux/sessions").string());
}

// A ".." after a directory that has to be made steps back up, as mkdir -p does: the folder it
// reaches already existed, so it is neither refused for its owner nor tightened to 0700.
TEST(StoragePathsTest, DotDotAfterANewDirectoryLeavesTheFolderAboveAlone) {
  TempTree tree;
  const auto home = tree.root() / "home";
  std::filesystem::create_directories(home);
  ::chmod(home.c_str(), 0755);
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(home.c_str(), 65534, 65534), 0);  // someone else's folder
  }

  // The walk finds "home" as the nearest existing ancestor and creates "new". It then steps back
  // up to home through ".." without checking or changing it, and creates "data" as the final
  // directory.
  const auto dir = home / "new" / ".." / "data";
  auto prepared = prepare_private_dir(dir);
  ASSERT_TRUE(prepared) << prepared.error();
  EXPECT_EQ(file_mode(home), 0755);
  EXPECT_EQ(file_mode(home / "data"), 0700);
  // "new" is still created on the way, at 0700, as with mkdir -p.
  EXPECT_EQ(file_mode(home / "new"), 0700);
}

TEST(StoragePathsTest, ReportsTheFirstRootProblem) {
  ScopedEnv env;
  // With everything unset the data root fails first, so its message is the one reported.
  env.unset("HOME").unset("XDG_DATA_HOME").unset("XDG_STATE_HOME");
  auto paths = storage_paths();
  ASSERT_FALSE(paths);
  EXPECT_EQ(paths.error(), "Set HOME or the XDG storage paths before using app commands");

  // Both roots are resolved before any directory is prepared, so the relative state root fails
  // without /tmp/keplux being created.
  env.set("XDG_DATA_HOME", "/tmp").set("XDG_STATE_HOME", "state");
  paths = storage_paths();
  ASSERT_FALSE(paths);
  EXPECT_EQ(paths.error(), "XDG_STATE_HOME and HOME must use absolute paths");
}

}  // namespace
}  // namespace keplux
