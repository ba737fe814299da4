// The built keplux-dev-gateway program: the ready line, loopback-only binding, clean stops on
// signals, and state kept across a restart.
#include <fcntl.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/temp_tree.h"

// The spawned gateway inherits this process's environment through `posix_spawn`.
extern char** environ;

namespace keplux::devgw {
namespace {

using nlohmann::json;

// One running gateway process with its standard output and error on pipes.
class GatewayProcess {
 public:
  // `stack_kib`, when set, is the stack limit the gateway runs under (as `ulimit -s` sets it),
  // which is also the stack every one of its threads gets.
  explicit GatewayProcess(const std::vector<std::string>& args, int stack_kib = 0) {
    int out[2];
    int err[2];
    // The pipes are close-on-exec so the child keeps only the copies duplicated onto descriptors 1
    // and 2, which don't carry that flag.
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::vector<std::string> all = {KEPLUX_DEV_GATEWAY};
    if (stack_kib > 0) {
      all = {"/bin/sh", "-c", "ulimit -s " + std::to_string(stack_kib) + " && exec \"$0\" \"$@\"",
             KEPLUX_DEV_GATEWAY};
    }
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The `data()` pointers stay valid because `all` is not resized again and outlives
    // `posix_spawn`.
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    // `posix_spawn` does no PATH search, so `all[0]` is used as a full path.
    if (posix_spawn(&pid_, all[0].c_str(), &actions, nullptr, argv.data(), environ) != 0) {
      std::abort();
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    // With the parent's write ends closed, reads see end of file once the child has exited;
    // `rest_of` relies on that to return.
    out_ = out[0];
    err_ = err[0];
  }

  ~GatewayProcess() {
    // A gateway still running is asked to stop, so that it removes its temporary data
    // directory; only one that doesn't stop in time is killed.
    if (pid_ > 0 && stop(SIGTERM) < 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(out_);
    ::close(err_);
  }

  // Standard output up to its first line feed (or what arrived before it ended).
  std::string first_line(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // Reads arrive in 100 ms poll slices until a line feed is seen, the deadline passes, or the
    // pipe ends or fails. One read can bring more than the first line, and it is returned as is.
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[256];
      ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, size_t(n));
    }
    return line;
  }

  // Sends `sig` and waits for the exit status (-1 when it doesn't exit within the time).
  int stop(int sig, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    ::kill(pid_, sig);
    return wait(timeout);
  }

  // Polls every 10 ms without blocking; -1 leaves `pid_` set, so the destructor still deals with
  // the process.
  int wait(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        // Once reaped, `pid_` becomes -1 so later stops and the destructor skip it. A death by
        // signal is reported as 128 plus its number, as shells do: SIGKILL gives 137.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }

  // Reads until end of file, so it blocks until the gateway has exited and closed its end; callers
  // call it only after `stop` or `wait`.
  std::string rest_of(int fd) {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, size_t(n));
    return out;
  }
  std::string rest_of_stdout() { return rest_of(out_); }
  std::string rest_of_stderr() { return rest_of(err_); }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
};

uint16_t port_of(const std::string& base_url) {
  size_t colon = base_url.rfind(':');
  return uint16_t(std::stoi(base_url.substr(colon + 1)));
}

TEST(Program, PrintsItsBaseUrlAndStopsOnSignals) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    // Port 0 leaves the choice of port to the system; the ready line tells which one it got. Each
    // signal gets its own process.
    GatewayProcess gw({"--listen", "127.0.0.1:0"});
    std::string line = gw.first_line();
    ASSERT_TRUE(line.starts_with("http://127.0.0.1:")) << line;
    ASSERT_TRUE(line.ends_with("/\n")) << line;
    httplib::Client client("127.0.0.1", port_of(line.substr(0, line.size() - 2)));
    auto health = client.Get("/api/");
    ASSERT_TRUE(health);
    EXPECT_EQ(json::parse(health->body)["gateway"], true);
    // Both SIGTERM and SIGINT must end the gateway with status 0.
    EXPECT_EQ(gw.stop(sig), 0);
    EXPECT_EQ(gw.rest_of_stdout(), "");  // exactly one line
  }
}

TEST(Program, RefusesToListenBeyondLoopback) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"--listen", "0.0.0.0:0"}, 2,
       "Refusing to listen on 0.0.0.0: the development gateway binds only 127.0.0.1, ::1 or "
       "localhost\n"},
      {{"--listen"}, 2, "--listen needs a value\n"},
      {{"--bogus"}, 2, "Unknown option --bogus; try --help\n"},
      {{"--relay-timeout", "0"}, 2, "--relay-timeout must be 1 to 3600 seconds\n"},
  };
  for (const Case& c : cases) {
    // These gateways exit on their own, so the test waits for the status before draining the
    // pipes.
    GatewayProcess gw(c.args);
    EXPECT_EQ(gw.wait(), c.status);
    EXPECT_EQ(gw.rest_of_stdout(), "");
    EXPECT_EQ(gw.rest_of_stderr(), c.error);
  }
}

TEST(Program, KeepsStateInItsDataDirectoryAcrossRestarts) {
  test::TempTree dir;
  std::string data = (dir.root() / "gw").string();
  std::string key;
  std::string control;
  {
    GatewayProcess gw({"--listen", "127.0.0.1:0", "--data", data});
    std::string line = gw.first_line();
    httplib::Client client("127.0.0.1", port_of(line.substr(0, line.size() - 2)));
    auto created = client.Post("/api/app11/apps", R"({"expiresIn":"1d"})", "application/json");
    ASSERT_EQ(created->status, 201);
    json b = json::parse(created->body);
    key = b["managementKey"];
    control = std::string(b["localDevUrl"]) + "api/app11";
    EXPECT_EQ(gw.stop(SIGTERM), 0);
  }
  // The second gateway must accept the management key and app address made by the first one.
  GatewayProcess gw({"--listen", "127.0.0.1:0", "--data", data});
  std::string line = gw.first_line();
  httplib::Client client("127.0.0.1", port_of(line.substr(0, line.size() - 2)));
  auto details = client.Get(control, {{"Authorization", "Bearer " + key}});
  ASSERT_TRUE(details);
  EXPECT_EQ(details->status, 200);
  EXPECT_EQ(gw.stop(SIGTERM), 0);
}

TEST(Program, TemporaryDataDirectoryIsRemovedOnExit) {
  GatewayProcess gw({"--listen", "127.0.0.1:0"});
  ASSERT_FALSE(gw.first_line().empty());
  EXPECT_EQ(gw.stop(SIGTERM), 0);
  std::string err = gw.rest_of_stderr();
  // The stderr text holds "with data in <dir>;". 13 is the length of "with data in ", and the
  // directory is everything up to the next ';'.
  size_t at = err.find("with data in ");
  ASSERT_NE(at, std::string::npos) << err;
  std::string dir = err.substr(at + 13, err.find(';', at) - at - 13);
  EXPECT_FALSE(std::filesystem::exists(dir)) << dir;
}

}  // namespace
}  // namespace keplux::devgw

namespace keplux::devgw {
namespace {

TEST(Program, OneDataDirectoryServesOneGateway) {
  test::TempTree dir;
  std::string data = (dir.root() / "gw").string();
  GatewayProcess first({"--listen", "127.0.0.1:0", "--data", data});
  ASSERT_FALSE(first.first_line().empty());
  GatewayProcess second({"--listen", "127.0.0.1:0", "--data", data});
  // The second gateway must exit with status 1 while the first keeps running and is stopped
  // normally.
  EXPECT_EQ(second.wait(), 1);
  EXPECT_EQ(second.rest_of_stdout(), "");
  EXPECT_EQ(second.rest_of_stderr(),
            "Another keplux-dev-gateway is using the data directory " + data + "\n");
  EXPECT_EQ(first.stop(SIGTERM), 0);
}

TEST(Program, DeeplyNestedBodiesAreRefusedOnASmallStack) {
  // A 1024 KiB stack for the gateway and all its threads; every nested body must be refused with
  // 400 without the process crashing, which the health check at the end confirms.
  GatewayProcess gw({"--listen", "127.0.0.1:0"}, /*stack_kib=*/1024);
  std::string line = gw.first_line();
  ASSERT_TRUE(line.starts_with("http://127.0.0.1:")) << line << gw.rest_of_stderr();
  httplib::Client client("127.0.0.1", port_of(line.substr(0, line.size() - 2)));
  // A 10 second read timeout makes a hung or crashed gateway fail the case instead of stalling it.
  client.set_read_timeout(10, 0);
  auto created = client.Post("/api/app11/apps", R"({"expiresIn":"1d"})", "application/json");
  ASSERT_TRUE(created);
  ASSERT_EQ(created->status, 201);
  json app = json::parse(created->body);
  httplib::Headers auth = {{"Authorization", "Bearer " + app["managementKey"].get<std::string>()}};
  std::string site = app["localDevUrl"];

  // 32000 '[' then 32000 ']' makes 64000 bytes nested 32000 levels deep.
  const std::string deep = std::string(32000, '[') + std::string(32000, ']');
  struct Case {
    std::string method;
    std::string path;
  };
  const Case cases[] = {
      {"POST", "/api/app11/apps"},
      {"PATCH", site + "api/app11/lifecycle"},
      {"PUT", site + "api/p10/deep"},
      {"POST", site + "api/origin10/requests/r1/reply"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    httplib::Request request;
    request.method = c.method;
    request.path = c.path;
    request.headers = auth;
    request.body = deep;
    // Every case carries the same headers, whether or not its endpoint reads them.
    request.set_header("Content-Type", "application/json");
    request.set_header("If-Match", "\"1\"");
    request.set_header("Idempotency-Key", std::string(32, 'a'));
    auto r = client.send(request);
    // No response at all is taken to mean the gateway process died.
    ASSERT_TRUE(r) << "the gateway went away";
    EXPECT_EQ(r->status, 400);
  }
  auto health = client.Get("/api/");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
}

}  // namespace
}  // namespace keplux::devgw
