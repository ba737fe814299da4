/*
 * Builds programs with chosen owners and modes in a test tree and checks which ones
 * find_trusted_program accepts; it skips unless run as root.
 */
#include "sandbox/trusted_bwrap.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/run_program.h"

namespace keplux {
namespace {

namespace fs = std::filesystem;

// Trust rests on root owning the program; only a root test run can set up the cases.
TEST(TrustedBwrap, SkipsProgramsSomeoneElseCouldHaveReplaced) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to create root- and user-owned programs";
  test::TestHome tree;
  // Each file's mode is set with chmod after creation, so the umask cannot change the bits, and
  // its owner is set explicitly with group 0.
  auto make = [&](const std::string& name, mode_t mode, uid_t owner) {
    fs::path path = tree.root() / name;
    std::ofstream(path) << "#!/bin/sh\n";
    chmod(path.c_str(), mode);
    EXPECT_EQ(chown(path.c_str(), owner, 0), 0);
    return path.string();
  };
  std::string group_writable = make("group-writable", 0775, 0);
  std::string other_writable = make("other-writable", 0757, 0);
  std::string not_root = make("not-root", 0755, 1000);
  std::string not_executable = make("not-executable", 0644, 0);
  std::string good = make("good", 0755, 0);
  fs::create_symlink(good, tree.root() / "link");
  fs::create_directory(tree.root() / "dir");
  std::string missing = (tree.root() / "missing").string();
  std::string dir = (tree.root() / "dir").string();
  std::string link = (tree.root() / "link").string();

  // Every entry fails a different check: missing, group-writable, other-writable, owned by uid
  // 1000, no execute bit, a directory; so nothing is returned.
  const char* skipped[] = {missing.c_str(),        group_writable.c_str(), other_writable.c_str(),
                           not_root.c_str(),       not_executable.c_str(), dir.c_str()};
  EXPECT_EQ(find_trusted_program(skipped), std::nullopt);

  const char* with_good[] = {group_writable.c_str(), not_root.c_str(), link.c_str(), good.c_str()};
  // The symlink comes before good and is the first accepted, returning the canonical path of its
  // target.
  EXPECT_EQ(find_trusted_program(with_good), fs::canonical(good).string());  // link resolved
}

}  // namespace
}  // namespace keplux
