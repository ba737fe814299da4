// End-to-end: commands inside the Bubblewrap container keplux builds for itself, with the real
// system bwrap. What the command can see is reported from inside by sandbox_probe, which goes
// through the same launcher as keplux; everything else runs the keplux binary itself.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/app_harness.h"
#include "support/background_program.h"
#include "support/scripted_server.h"

namespace keplux {
namespace {

namespace fs = std::filesystem;
using test::RunOptions;
using test::RunResult;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kBroad =
    "That sandbox grant would expose a broad or private home/system directory. Choose a "
    "project/output subdirectory, or explicitly use --sandbox=off\n";
constexpr const char* kActiveTail =
    "Runtime: read-only system programs and DNS files; private /tmp and /dev; isolated process "
    "view.\n\nOnly approved host paths are exposed. Keplux's mounted keys remain readable to the "
    "CLI.\n";
constexpr const char* kJsonTail =
    R"("network":"host network shared; no domain egress filtering",)"
    R"("scope":"CLI filesystem containment, not isolation of its caller or its own mounted )"
    R"(credentials"})"
    "\n";

// A user with a project folder to run from, a planted SSH key and another program's data.
class SandboxUser {
 public:
  SandboxUser() : root_(fs::canonical(home_.root()).string()) {
    fs::create_directories(project() + "/out");
    fs::create_directories(home() + "/.ssh");
    fs::create_directories(root_ + "/data/otherapp");
    std::ofstream(home() + "/.ssh/id_ed25519") << "-----BEGIN OPENSSH PRIVATE KEY-----\n";
    std::ofstream(root_ + "/data/otherapp/token") << "other app's token\n";
    std::ofstream(project() + "/body.json") << "{}\n";
    env_ = home_.env();
    set_env("KEPLUX_SANDBOX", "auto");
  }

  std::string home() const { return root_ + "/home"; }
  std::string project() const { return root_ + "/home/project"; }
  std::string data() const { return root_ + "/data/keplux"; }
  std::string state() const { return root_ + "/state/keplux"; }
  std::string config() const { return root_ + "/config/keplux"; }
  const std::string& root() const { return root_; }
  std::vector<std::string>& env() { return env_; }

  void set_env(const std::string& name, const std::string& value) {
    std::erase_if(env_, [&](const std::string& e) { return e.starts_with(name + "="); });
    env_.push_back(name + "=" + value);
  }

  RunResult keplux(const std::vector<std::string>& args, std::string cwd = "") {
    RunOptions options;
    options.cwd = cwd.empty() ? project() : cwd;
    return test::run_keplux(args, env_, options);
  }
  RunResult probe(const std::vector<std::string>& args, std::string cwd = "") {
    RunOptions options;
    options.cwd = cwd.empty() ? project() : cwd;
    return test::run_program(SANDBOX_PROBE, args, env_, options);
  }

 private:
  test::TestHome home_;
  std::string root_;
  std::vector<std::string> env_;
};

TEST(Sandbox, OnlyTheGrantedPathsAreVisibleAndOnlyTheOutputFolderIsWritable) {
  SandboxUser user;
  const std::string out = user.project() + "/out";
  RunResult r = user.probe(
      {"request", "/api/items", "--data", "@body.json", "--output", out + "/items.json", "::",
       "read", user.home() + "/.ssh/id_ed25519", "read", user.root() + "/data/otherapp/token",
       "read", "body.json", "write", out, "write", user.data(), "write", user.project(),
       "write", "/usr", "write", user.root() + "/tmp", "write", user.home(), "hostname", "caps"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "read " + user.home() + "/.ssh/id_ed25519: ENOENT\n"
                   "read " + user.root() + "/data/otherapp/token: ENOENT\n"
                   "read body.json: ok\n"
                   "write " + out + ": ok\n"
                   "write " + user.data() + ": ok\n"
                   "write " + user.project() + ": EROFS\n"
                   "write /usr: EROFS\n"
                   "write " + user.root() + "/tmp: ENOENT\n"
                   "write " + user.home() + ": ok\n"  // the container's own empty home
                   "hostname: keplux\n"
                   "caps: 0000000000000000\n");
  EXPECT_EQ(r.err, "");
  // Only the output folder and the private store received anything on the host.
  EXPECT_TRUE(fs::exists(out + "/probe-written"));
  EXPECT_TRUE(fs::exists(user.data() + "/probe-written"));
  EXPECT_FALSE(fs::exists(user.home() + "/probe-written"));
  EXPECT_FALSE(fs::exists(user.project() + "/probe-written"));
}

TEST(Sandbox, StatusReportsTheStateOfEachMode) {
  SandboxUser user;
  // Sorted by path: ROOT/data, ROOT/home/project, ROOT/state.
  const std::string grants = "write " + user.data() + "\nread  " + user.project() + "\nwrite " +
                             user.state() + "\n";
  const std::string mounts = R"([{"path":")" + user.data() + R"(","writable":true},{"path":")" +
                             user.project() + R"(","writable":false},{"path":")" + user.state() +
                             R"(","writable":true}])";
  struct Case {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"sandbox", "status"},
       "Sandbox: Bubblewrap active\nMode: auto\nNetwork: shared (HTTP and loopback available)\n" +
           grants + kActiveTail},
      {{"--sandbox", "sandbox", "status"},
       "Sandbox: Bubblewrap active\nMode: required\nNetwork: shared (HTTP and loopback "
       "available)\n" + grants + kActiveTail},
      {{"--sandbox=off", "sandbox", "status"},
       "Sandbox: off\nMode: off\nNetwork: shared (HTTP and loopback available)\n\nNo local "
       "filesystem isolation is enforced.\n"},
      {{"sandbox", "status", "--json"},
       R"({"active":true,"bubblewrapAvailable":true,"configPath":null,"mode":"auto","mounts":)" +
           mounts + "," + kJsonTail},
      {{"--sandbox=required", "sandbox", "status", "--json"},
       R"({"active":true,"bubblewrapAvailable":true,"configPath":null,"mode":"required",)"
       R"("mounts":)" + mounts + "," + kJsonTail},
      {{"--sandbox=off", "sandbox", "status", "--json"},
       R"({"active":false,"bubblewrapAvailable":true,"configPath":null,"mode":"off","mounts":[],)" +
           std::string(kJsonTail)},
  };
  for (const Case& c : cases) {
    RunResult r = user.keplux(c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
  }

  // The configuration folder is exposed read-only once it exists; HOME itself never is.
  fs::create_directories(user.config());
  RunResult from_home = user.keplux({"sandbox", "status"}, user.home());
  EXPECT_EQ(from_home.out,
            "Sandbox: Bubblewrap active\nMode: auto\nNetwork: shared (HTTP and loopback "
            "available)\nread  " + user.config() + "\nwrite " + user.data() + "\nwrite " +
                user.state() + "\n" + kActiveTail);
  RunResult json = user.keplux({"sandbox", "status", "--json"}, user.home());
  EXPECT_THAT(json.out, HasSubstr(R"("configPath":")" + user.config() + R"(","mode":"auto")"));
}

TEST(Sandbox, CommandsReachTheDevGatewayOverLoopback) {
  test::DevGateway gateway;
  SandboxUser user;
  RunResult health = user.keplux({"health", "--base-url", gateway.url()});
  EXPECT_EQ(health.status, 0) << health.err;
  RunResult created = user.keplux({"app", "new", "--session", "box", "--base-url", gateway.url()});
  ASSERT_EQ(created.status, 0) << created.err;
  const std::string id = test::app_id_in(created.out);
  RunResult info = user.keplux({"app", "info", "--session", "box", "--json"});
  EXPECT_EQ(info.status, 0) << info.err;
  EXPECT_THAT(info.out, HasSubstr(id));
  // The app was saved through the writable store grant, on the host.
  EXPECT_THAT(test::read_file(user.data() + "/apps.json"), HasSubstr(id));
}

// The container only has the canonical store folders; the run inside must save there, not in a
// folder of the same name that would vanish with the container.
TEST(Sandbox, AStoreReachedThroughALinkIsTheOneOnTheHost) {
  test::DevGateway gateway;
  struct Case {
    const char* label;
    void (*reach)(SandboxUser&);
    std::string (*apps_file)(SandboxUser&);
  } cases[] = {
      {"XDG folders are links",
       [](SandboxUser& user) {
         fs::create_directory_symlink(user.root() + "/data", user.root() + "/data-link");
         fs::create_directory_symlink(user.root() + "/state", user.root() + "/state-link");
         user.set_env("XDG_DATA_HOME", user.root() + "/data-link");
         user.set_env("XDG_STATE_HOME", user.root() + "/state-link");
       },
       [](SandboxUser& user) { return user.data() + "/apps.json"; }},
      {"HOME is a link",
       [](SandboxUser& user) {
         fs::create_directory_symlink(user.home(), user.root() + "/home-link");
         user.set_env("HOME", user.root() + "/home-link");
         std::erase_if(user.env(), [](const std::string& e) { return e.starts_with("XDG_"); });
       },
       [](SandboxUser& user) { return user.home() + "/.local/share/keplux/apps.json"; }},
  };
  for (const Case& c : cases) {
    SandboxUser user;
    c.reach(user);
    RunResult created = user.keplux({"app", "new", "--session", "s", "--base-url", gateway.url()});
    ASSERT_EQ(created.status, 0) << c.label << ": " << created.err;
    const std::string id = test::app_id_in(created.out);
    EXPECT_THAT(test::read_file(c.apps_file(user)), HasSubstr(id)) << c.label;
    RunResult info = user.keplux({"app", "info", "--session", "s", "--json"});
    EXPECT_EQ(info.status, 0) << c.label << ": " << info.err;
    EXPECT_THAT(info.out, HasSubstr(id)) << c.label;
  }
}

TEST(Sandbox, OriginCommandsSeeTheFoldersTheyServe) {
  test::DevGateway gateway;
  SandboxUser user;
  const std::string site = user.root() + "/site";
  const std::string other = user.root() + "/other";
  fs::create_directories(site);
  fs::create_directories(other);
  std::ofstream(site + "/index.html") << "<h1>hi</h1>\n";
  RunResult created = user.keplux({"app", "new", "--session", "s", "--base-url", gateway.url()});
  ASSERT_EQ(created.status, 0) << created.err;
  RunResult added = user.keplux({"origin", "add", "/tools", "http://127.0.0.1:8080", "--session", "s"});
  ASSERT_EQ(added.status, 0) << added.err;
  // Turn the saved route into a folder route, as serving a folder saves it.
  const std::string routes_file = user.data() + "/origin-routes.json";
  nlohmann::json routes = nlohmann::json::parse(test::read_file(routes_file));
  std::function<void(nlohmann::json&)> to_folder = [&](nlohmann::json& value) {
    if (value.is_object() && value.value("kind", "") == "http") {
      value["kind"] = "folder";
      value["path"] = site;
      value.erase("url");
    }
    if (value.is_structured()) {
      for (auto& member : value) to_folder(member);
    }
  };
  to_folder(routes);
  std::ofstream(routes_file, std::ios::trunc) << routes.dump(2) << "\n";
  ASSERT_THAT(user.keplux({"origin", "list", "--session", "s"}).out, HasSubstr("folder " + site));

  struct Case {
    std::vector<std::string> command;
    std::string out;
  } cases[] = {
      {{"origin", "run", "--session", "s"}, "read " + site + "/index.html: ok\n"},
      {{"app", "serve", other, "--session", "s"}, "read " + site + "/index.html: ok\n"},
      {{"origin", "list", "--session", "s"}, "read " + site + "/index.html: ENOENT\n"},
      // A session without a selected app serves no saved routes.
      {{"app", "serve", other, "--session", "fresh"}, "read " + site + "/index.html: ENOENT\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.command;
    args.insert(args.end(), {"::", "read", site + "/index.html"});
    RunResult r = user.probe(args);
    EXPECT_EQ(r.out, c.out) << c.command[1];
    EXPECT_EQ(r.err, "") << c.command[1];
  }
  // `origin run` needs its app: without one the launch fails before bwrap starts.
  RunResult unselected = user.probe({"origin", "run", "--session", "fresh", "::", "hostname"});
  EXPECT_EQ(unselected.status, 1);
  EXPECT_EQ(unselected.out, "");
  EXPECT_THAT(unselected.err, HasSubstr("No app selected"));
}

// Runs `args` with the real system bwrap replaced by a group-writable copy, which is what PATH
// finds first too: keplux must neither trust it nor look it up on PATH.
RunResult run_with_untrusted_bwrap(SandboxUser& user, const std::vector<std::string>& args) {
  std::string copy_dir = user.root() + "/bin";
  fs::create_directories(copy_dir);
  fs::copy_file("/usr/bin/bwrap", copy_dir + "/bwrap");
  fs::permissions(copy_dir + "/bwrap", fs::perms::owner_all | fs::perms::group_all |
                                           fs::perms::others_read | fs::perms::others_exec);
  std::vector<std::string> outer = {"--dev-bind", "/", "/", "--bind", copy_dir + "/bwrap",
                                    "/usr/bin/bwrap", "--", KEPLUX_BINARY};
  outer.insert(outer.end(), args.begin(), args.end());
  user.set_env("PATH", copy_dir + ":/usr/bin:/bin");
  RunOptions options;
  options.cwd = user.project();
  RunResult r = test::run_program("/usr/bin/bwrap", outer, user.env(), options);
  fs::remove_all(copy_dir);
  return r;
}

TEST(Sandbox, WithoutATrustedBwrapRequiredRefusesAndAutoSaysItRunsUnisolated) {
  if (geteuid() != 0) GTEST_SKIP() << "hiding the system bwrap needs a root mount namespace";
  SandboxUser user;
  RunResult required = run_with_untrusted_bwrap(user, {"--sandbox=required", "app", "list"});
  EXPECT_EQ(required.status, 1);
  EXPECT_EQ(required.out, "");
  EXPECT_EQ(required.err,
            "Bubblewrap is required but no trusted system bwrap was found; nothing was run. "
            "Install it or explicitly use --sandbox=off\n");
  EXPECT_FALSE(fs::exists(user.data()));  // nothing ran

  const std::string notice =
      "Bubblewrap is unavailable; running without isolation. Use --sandbox=required to fail "
      "closed.\n";
  RunResult text = run_with_untrusted_bwrap(user, {"sandbox", "status"});
  EXPECT_EQ(text.status, 0);
  EXPECT_EQ(text.err, notice);
  EXPECT_EQ(text.out,
            "Sandbox: off\nMode: auto\nNetwork: shared (HTTP and loopback available)\n\nNo local "
            "filesystem isolation is enforced.\n");
  RunResult json = run_with_untrusted_bwrap(user, {"sandbox", "status", "--json"});
  EXPECT_EQ(json.err, notice);
  EXPECT_EQ(json.out,
            R"({"active":false,"bubblewrapAvailable":false,"configPath":null,"mode":"auto",)"
            R"("mounts":[],)" + std::string(kJsonTail));
  RunResult off = run_with_untrusted_bwrap(user, {"--sandbox=off", "sandbox", "status", "--json"});
  EXPECT_EQ(off.err, "");
  EXPECT_THAT(off.out, HasSubstr(R"("bubblewrapAvailable":false,)"));
}

TEST(Sandbox, ACopiedOrForgedLaunchRecordIsRefusedOutsideTheContainer) {
  SandboxUser user;
  RunResult inside = user.probe({"sandbox", "status", "::", "bootstrap"});
  ASSERT_EQ(inside.status, 0) << inside.err;
  ASSERT_TRUE(inside.out.starts_with("bootstrap: {")) << inside.out;
  std::string copied = inside.out.substr(11, inside.out.size() - 12);

  struct Case {
    std::string value;
    std::string err;
  } cases[] = {
      {copied,
       "Sandbox launch metadata did not match isolated namespaces; refusing an unverified "
       "bypass\n"},
      {R"({"namespaces":["mnt:[1]","pid:[2]","user:[3]"],"session":null,"report":{"mode":"auto",)"
       R"("active":true,"available":true,"grants":[],"config":null}})",
       "Sandbox launch metadata did not match isolated namespaces; refusing an unverified "
       "bypass\n"},
      {"{}", "Invalid sandbox launch metadata\n"},
      {"", "Invalid sandbox launch metadata\n"},
  };
  for (const Case& c : cases) {
    for (const char* mode : {"auto", "off"}) {
      user.set_env("KEPLUX_SANDBOX", mode);
      user.set_env("KEPLUX_INTERNAL_SANDBOX", c.value);
      RunResult r = user.keplux({"sandbox", "status"});
      EXPECT_EQ(r.status, 1) << mode << " " << c.value;
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, c.err);
    }
  }
}

TEST(Sandbox, GrantsThatWouldExposeTooMuchStopBeforeBwrapStarts) {
  SandboxUser user;
  fs::create_directories(user.home() + "/.ssh/site");
  fs::create_directories(user.home() + "/.sshx/site");
  fs::create_symlink(user.project() + "/body.json", user.project() + "/linked.json");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"request", "/api/items", "--output", user.home() + "/items.json"}, kBroad},
      {{"request", "/api/items", "--output", "/tmp/items.json"}, kBroad},
      {{"request", "/api/items", "--output", user.root() + "/items.json"}, kBroad},
      {{"request", "/api/items", "--data", "@linked.json"},
       "Request body files cannot be symbolic links\n"},
      {{"request", "/api/items", "--data", "@missing.json"},
       "Couldn't resolve an approved sandbox file/folder\n"},
      {{"request", "/api/items", "--output", "missing/items.json"},
       "Couldn't resolve an approved sandbox file/folder\n"},
      {{"request", "/api/items", "--output", "body.json/items.json"},
       "Sandbox output grants must be directories\n"},
      {{"app", "publish", user.home() + "/.ssh/site"}, kBroad},
      {{"app", "publish", user.home()}, kBroad},
  };
  for (const Case& c : cases) {
    RunResult r = user.keplux(c.args);
    EXPECT_EQ(r.status, 1) << c.args.back();
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err) << c.args.back();
  }
  // A folder that holds HOME holds its keys too: running from it doesn't expose it.
  RunResult above_home = user.probe({"app", "list", "::", "read", user.home() + "/.ssh/id_ed25519"},
                                    user.root());
  EXPECT_EQ(above_home.out, "read " + user.home() + "/.ssh/id_ed25519: ENOENT\n");
  EXPECT_EQ(above_home.err, "");
  EXPECT_EQ(user.keplux({"app", "publish", user.root()}).err, kBroad);
  // A look-alike of a credential folder is an ordinary project folder: it is granted.
  RunResult sshx = user.probe({"app", "publish", user.home() + "/.sshx/site", "::", "read",
                               user.home() + "/.sshx/site"});
  EXPECT_EQ(sshx.out, "read " + user.home() + "/.sshx/site: EISDIR\n");
  EXPECT_EQ(user.keplux({"--sandbox", "--version"}).out, "keplux 0.1.0\n");
}

TEST(Sandbox, TheTerminalIsPutBackAfterAFullScreenCommand) {
  test::AppUser user;
  std::erase_if(user.env(), [](const std::string& e) { return e.starts_with("KEPLUX_SANDBOX="); });
  user.env().push_back("KEPLUX_SANDBOX=auto");
  auto runs = user.run_in_terminal({{"tui"}, {"--version"}});
  ASSERT_EQ(runs.size(), 2u);
  // Colours reset, cursor shown, bracketed paste off, alternate screen left: last on the screen.
  EXPECT_TRUE(runs[0].out.ends_with("\x1b[0m\x1b[?25h\x1b[?2004l\x1b[?1049l")) << runs[0].out;
  // Only a full-screen command gets the reset.
  EXPECT_EQ(runs[1].out, "keplux 0.1.0\n");
}

// A descriptor the caller left open is the caller's: none reaches into the container, where one
// for a directory would open everything below it.
TEST(Sandbox, DescriptorsTheCallerLeftOpenStayOutside) {
  SandboxUser user;
  int opened = ::open((user.home() + "/.ssh").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(opened, 0);
  // Inherited on purpose (no close-on-exec), at a number nothing else uses.
  int keys = ::fcntl(opened, F_DUPFD, 40);
  ::close(opened);
  ASSERT_GE(keys, 0);
  const std::string through = "/proc/self/fd/" + std::to_string(keys) + "/id_ed25519";
  RunResult r = user.probe({"app", "list", "::", "read", through});
  ::close(keys);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "read " + through + ": ENOENT\n");
}

// A caller may hand down SIGCHLD ignored (exec keeps it); the container's end must still be seen,
// and its status passed on.
TEST(Sandbox, TheContainersStatusArrivesWhenTheCallerIgnoresChildSignals) {
  SandboxUser user;
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
  } cases[] = {
      {{"--version"}, 0, "keplux 0.1.0\n"},
      {{"app", "info", "--json"}, 1, ""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"-e", "$SIG{CHLD} = 'IGNORE'; exec @ARGV or exit 99",
                                     KEPLUX_BINARY};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunOptions options;
    options.cwd = user.project();
    options.timeout = std::chrono::seconds(20);
    RunResult r = test::run_program("/usr/bin/perl", args, user.env(), options);
    EXPECT_FALSE(r.timed_out) << c.args[0];
    EXPECT_EQ(r.status, c.status) << c.args[0] << ": " << r.err;
    EXPECT_EQ(r.out, c.out) << c.args[0];
    EXPECT_THAT(r.err, Not(HasSubstr("Couldn't wait for the sandbox"))) << c.args[0];
  }
}

bool eventually(const std::function<bool()>& ready) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

TEST(Sandbox, SignalsToTheLauncherEndTheCommandInside) {
  SandboxUser user;
  // A gateway that never answers keeps `health` waiting inside the container.
  for (int number : {SIGINT, SIGTERM}) {
    test::ScriptedServer silent(test::ScriptedServer::silent());
    test::BackgroundProgram run(KEPLUX_BINARY, {"health", "--base-url", silent.url()},
                                user.env(), user.project());
    ASSERT_TRUE(eventually([&] { return silent.connections() > 0; }));
    auto sent = std::chrono::steady_clock::now();
    run.signal(number);
    // The command dies of the forwarded signal, and bwrap reports that as 128 + the number.
    EXPECT_EQ(run.wait(std::chrono::seconds(30)).status, 128 + number) << strsignal(number);
    EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(3));
  }
}

TEST(Sandbox, ACommandThatIgnoresSignalsIsKilledAfterTheGracePeriod) {
  SandboxUser user;
  test::BackgroundProgram run(SANDBOX_PROBE, {"app", "list", "::", "sleep-deaf"}, user.env(),
                              user.project());
  ASSERT_TRUE(run.wait_for_out("sleeping\n", std::chrono::seconds(60)));
  auto sent = std::chrono::steady_clock::now();
  run.signal(SIGTERM);
  RunResult ended = run.wait(std::chrono::seconds(60));
  EXPECT_FALSE(ended.timed_out);
  EXPECT_EQ(ended.status, 137);  // bwrap killed: 128 + SIGKILL
  EXPECT_GE(std::chrono::steady_clock::now() - sent, std::chrono::milliseconds(2900));
}

}  // namespace
}  // namespace keplux
