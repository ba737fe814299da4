/*
 * Checks the order and content of the bwrap command line, and which variables reach the run.
 * Positions are found by searching for exact subsequences, so the tests fix relative order without
 * depending on which system folders this machine has.
 */
#include "sandbox/bwrap_command.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "support/scoped_env.h"

namespace keplux {
namespace {

using Args = std::vector<std::string>;

TEST(BwrapArguments, FixedIsolationThenSystemThenGrantsThenTheProgram) {
  BwrapLayout layout{"/home/ana", "/home/ana/project", "/opt/keplux/bin/keplux",
                     {{"/home/ana/.local/share/keplux", true}, {"/home/ana/project", false}}};
  auto args = bwrap_arguments(layout, {"app", "list", "--json"});
  ASSERT_TRUE(args);
  const Args head = {"--unshare-all", "--share-net", "--die-with-parent", "--cap-drop", "ALL",
                     "--hostname",    "keplux",      "--info-fd",         "3"};
  ASSERT_GT(args->size(), head.size());
  EXPECT_TRUE(std::equal(head.begin(), head.end(), args->begin()));

  // The private mounts come right after the system folders, then the DNS files, then grants.
  auto at = [&](const Args& seq) {
    // Gives the index of the first occurrence of seq, or args->size() when it is absent, so a
    // missing sequence sorts last and fails any check that expects it earlier.
    return std::search(args->begin(), args->end(), seq.begin(), seq.end()) - args->begin();
  };
  auto mounts = at({"--proc", "/proc", "--dev", "/dev", "--tmpfs", "/tmp", "--dir", "/home/ana"});
  auto data = at({"--bind", "/home/ana/.local/share/keplux", "/home/ana/.local/share/keplux"});
  auto project = at({"--ro-bind", "/home/ana/project", "/home/ana/project"});
  auto tail = at({"--dir", "/home/ana/project", "--chdir", "/home/ana/project", "--ro-bind",
                  "/opt/keplux/bin/keplux", "/run/keplux/cli", "--", "/run/keplux/cli", "app",
                  "list", "--json"});
  auto size = static_cast<long>(args->size());
  EXPECT_LT(mounts, data);
  EXPECT_LT(data, project);
  EXPECT_LT(project, tail);
  // The tail sequence has 12 entries, so it must end exactly at the last argument.
  EXPECT_EQ(tail + 12, size);  // the program's own arguments end the line
  // The name-resolution files must precede the grants; this assumes /etc/hosts exists on the test
  // machine.
  EXPECT_LT(at({"--ro-bind", "/etc/hosts", "/etc/hosts"}), data);

  // Merged-/usr links stay links; real folders are bound read-only.
  for (const char* dir : {"/usr", "/bin", "/lib"}) {
    std::error_code ec;
    // Mirrors the lstat choice made by the code: each folder must appear before the private
    // mounts, either as a link with its target or as a read-only bind.
    bool is_link = std::filesystem::is_symlink(dir, ec);
    auto pos = is_link ? at({"--symlink", std::filesystem::read_symlink(dir).string(), dir})
                       : at({"--ro-bind", dir, dir});
    EXPECT_LT(pos, mounts) << dir;
  }
}

TEST(BwrapEnvironment, OnlyTheListedVariablesPassAndTheSandboxOnesAreSet) {
  test::ScopedEnv env;
  env.set("HOME", "/home/ana").set("LANG", "C.UTF-8").set("https_proxy", "http://p:3128");
  // SSH_AUTH_SOCK must be dropped, PATH and TMPDIR replaced, the host's KEPLUX_SANDBOX of off
  // overridden, and the unset TERM left absent rather than empty.
  env.set("SSH_AUTH_SOCK", "/run/agent").set("PATH", "/home/ana/bin").set("TMPDIR", "/var/t");
  env.set("KEPLUX_SANDBOX", "off").unset("TERM").unset("KEPLUX_SESSION");
  auto out = bwrap_environment(SandboxMode::Auto, R"({"x":1})");
  auto has = [&](const std::string& entry) {
    return std::find(out.begin(), out.end(), entry) != out.end();
  };
  EXPECT_TRUE(has("HOME=/home/ana"));
  EXPECT_TRUE(has("LANG=C.UTF-8"));
  EXPECT_TRUE(has("https_proxy=http://p:3128"));
  for (const auto& entry : out) {
    EXPECT_FALSE(entry.starts_with("SSH_AUTH_SOCK=")) << entry;
    EXPECT_FALSE(entry.starts_with("TERM=")) << entry;
  }
  ASSERT_GE(out.size(), 4u);
  // The last four entries are fixed: PATH, TMPDIR, the mode as text, and the metadata exactly as
  // given.
  const Args last(out.end() - 4, out.end());
  EXPECT_EQ(last, (Args{"PATH=/usr/local/bin:/usr/bin:/bin", "TMPDIR=/tmp", "KEPLUX_SANDBOX=auto",
                        R"(KEPLUX_INTERNAL_SANDBOX={"x":1})"}));
}

}  // namespace
}  // namespace keplux
