// End-to-end: `origin run` and `app serve` answering public requests through the development
// gateway, from a folder and from a loopback service; and against a scripted gateway for the
// stream's failure cases.
#include <signal.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/app_harness.h"
#include "support/background_program.h"
#include "support/scripted_server.h"
#include "support/test_http_server.h"

namespace keplux {
namespace {

using namespace std::chrono_literals;
using test::AppUser;
using test::BackgroundProgram;
using test::RunResult;
using ::testing::HasSubstr;

// A development gateway that can be stopped and started again on the same port and data.
class RestartableGateway {
 public:
  explicit RestartableGateway(std::filesystem::path data) : data_(std::move(data)) { start(); }

  void start() {
    const std::string listen = "127.0.0.1:" + std::to_string(port_);
    // Fault rules take effect only when a test adds one.
    program_ = std::make_unique<BackgroundProgram>(
        KEPLUX_DEV_GATEWAY,
        std::vector<std::string>{"--listen", listen, "--data", data_.string(), "--enable-faults"},
        std::vector<std::string>{"PATH=/usr/bin:/bin"});
    if (!program_->wait_for_out("\n", 20s)) ADD_FAILURE() << "gateway: " << program_->err();
    url_ = program_->out().substr(0, program_->out().find('\n'));
    port_ = std::stoi(url_.substr(url_.rfind(':') + 1));
  }
  void stop() {
    program_->signal(SIGTERM);
    program_->wait();
  }
  const std::string& url() const { return url_; }

 private:
  std::filesystem::path data_;
  int port_ = 0;
  std::string url_;
  std::unique_ptr<BackgroundProgram> program_;
};

struct Fetched {
  int status = 0;
  std::string head;
  std::string body;
};

// One public request with curl, exactly as written (no path normalisation).
Fetched curl(const std::string& url, std::vector<std::string> extra = {}) {
  std::vector<std::string> args = {"-s", "-i", "--path-as-is", "-m", "30"};
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(url);
  RunResult r = test::run_program("/usr/bin/curl", args, {"PATH=/usr/bin:/bin"});
  Fetched f;
  const auto split = r.out.find("\r\n\r\n");
  f.head = r.out.substr(0, split);
  if (split != std::string::npos) f.body = r.out.substr(split + 4);
  if (r.out.size() > 12) f.status = std::atoi(r.out.substr(9, 3).c_str());
  return f;
}

std::string keplux_binary() { return KEPLUX_BINARY; }

// The saved management key of the user's only app.
std::string saved_key(const AppUser& user) {
  auto apps = nlohmann::json::parse(test::read_file(user.data_dir() / "apps.json"));
  return apps["apps"].begin().value()["managementKey"];
}

class OriginRun : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(user_.home().root() / "gw");
    gateway_ = std::make_unique<RestartableGateway>(user_.home().root() / "gw");
    RunResult created = user_.run({"app", "new", "--session", "s", "--base-url", gateway_->url()});
    ASSERT_EQ(created.status, 0) << created.err;
    id_ = test::app_id_in(created.out);
    public_ = gateway_->url() + "_keplux-dev/host/" + id_ + ".keplux.app";
    site_ = user_.home().root() / "site";
    std::filesystem::create_directories(site_ / "guide");
    write(site_ / "index.html", "home");
    write(site_ / "guide" / "index.html", "guide");
    write(site_ / "a.css", "css");
    write(site_ / ".env", "SECRET=1");
  }

  static void write(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
  }

  std::unique_ptr<BackgroundProgram> start_run(std::vector<std::string> args = {"origin", "run"}) {
    args.insert(args.end(), {"--session", "s"});
    auto run = std::make_unique<BackgroundProgram>(keplux_binary(), args, user_.env());
    EXPECT_TRUE(run->wait_for_out("Ctrl-C to stop.\n")) << run->err();
    return run;
  }

  // Ctrl-C ends the run the way the signal does, with nothing left to say.
  void interrupt(BackgroundProgram& run) {
    run.signal(SIGINT);
    RunResult ended = run.wait();
    EXPECT_EQ(ended.status, 128 + SIGINT) << ended.err;
  }

  AppUser user_;
  std::unique_ptr<RestartableGateway> gateway_;
  std::string id_;
  std::string public_;
  std::filesystem::path site_;
};

TEST_F(OriginRun, ServesAFolder) {
  ASSERT_EQ(user_.run({"origin", "serve", "/", site_.string(), "--session", "s"}).status, 0);
  auto run = start_run();
  EXPECT_EQ(run->out(), "Connected.\n\n" + public_ +
                            "/\n\nServing local routes while this command runs. Ctrl-C to stop.\n");
  const std::string missing = "File not available (missing, private, linked, or over 1 MiB).";
  struct Case {
    std::vector<std::string> extra;
    std::string path;
    int status;
    std::string body;
  } cases[] = {
      {{}, "/", 200, "home"},
      {{}, "/guide/", 200, "guide"},
      {{}, "/guide", 404, missing},
      {{}, "/a.css", 200, "css"},
      {{"-I"}, "/a.css", 200, ""},
      {{}, "/nothing", 404, missing},
      {{}, "/.env", 403, "That file isn't public."},
      {{}, "/%2e%2e/x", 403, "That path isn't available."},
      {{}, "/guide/%2e%2e/%2e%2e/x", 403, "That path isn't available."},
      {{}, "/a%00b", 403, "That path isn't available."},
      {{"--data-binary", "x"}, "/a.css", 405, "This folder accepts GET and HEAD only."},
  };
  for (const Case& c : cases) {
    Fetched f = curl(public_ + c.path, c.extra);
    EXPECT_EQ(f.status, c.status) << c.path;
    EXPECT_EQ(f.body, c.body) << c.path;
  }
  Fetched css = curl(public_ + "/a.css");
  EXPECT_THAT(css.head, HasSubstr("text/css; charset=utf-8"));
  EXPECT_THAT(css.head, HasSubstr("nosniff"));

  // One relay per app on this machine: a second one waits for the lock, then gives up.
  RunResult second = user_.run({"origin", "run", "--session", "s"});
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.err, "The app store is busy or couldn't be locked; nothing was changed\n");
  interrupt(*run);
}

// A loopback service that records what reached it.
class Backend {
 public:
  Backend() {
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mutex_);
        seen_.push_back(req.method + " " + req.target + "\n" + headers_text(req) + "\n" + req.body);
      }
      if (req.path == "/redirect") {
        res.status = 302;
        res.set_header("Location", "/elsewhere");
      } else if (req.path == "/leak") {
        res.set_content(key_, "text/plain");
      } else {
        res.set_header("Set-Cookie", "k=v");
        res.set_content("echo " + req.method, "text/plain");
      }
    };
    auto& routes = server_.routes();
    routes.Get(".*", handler).Post(".*", handler).Put(".*", handler).Delete(".*", handler);
    routes.set_keep_alive_timeout(1);
    server_.start();
  }
  std::string url() const { return server_.url(); }
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  void set_key(std::string key) { key_ = std::move(key); }

 private:
  static std::string headers_text(const httplib::Request& req) {
    std::string text;
    for (const auto& [name, value] : req.headers) text += name + ": " + value + "\n";
    return text;
  }
  std::mutex mutex_;
  std::vector<std::string> seen_;
  std::string key_;
  test::TestHttpServer server_;
};

TEST_F(OriginRun, ProxiesToALoopbackService) {
  Backend backend;
  backend.set_key(saved_key(user_));
  ASSERT_EQ(user_.run({"origin", "add", "/svc", backend.url(), "--session", "s"}).status, 0);
  auto run = start_run();

  Fetched posted = curl(public_ + "/svc/items?x=1",
                        {"-X", "POST", "--data-binary", "hello", "-H", "X-Forwarded-For: 1.2.3.4",
                         "-H", "Cookie: c=1", "-H", "X-Keplux-Test: 1"});
  EXPECT_EQ(posted.status, 200);
  EXPECT_EQ(posted.body, "echo POST");
  EXPECT_THAT(posted.head, HasSubstr("set-cookie: k=v"));
  ASSERT_EQ(backend.seen().size(), 1u);
  const std::string first = backend.seen()[0];
  EXPECT_THAT(first, ::testing::StartsWith("POST /items?x=1\n"));
  EXPECT_THAT(first, HasSubstr("cookie: c=1"));
  EXPECT_THAT(first, ::testing::EndsWith("\nhello"));
  EXPECT_THAT(first, ::testing::Not(HasSubstr("1.2.3.4")));
  EXPECT_THAT(first, ::testing::Not(HasSubstr("X-Keplux")));

  Fetched redirect = curl(public_ + "/svc/redirect");
  EXPECT_EQ(redirect.status, 302);
  EXPECT_THAT(redirect.head, HasSubstr("location: /elsewhere"));

  Fetched leak = curl(public_ + "/svc/leak");
  EXPECT_EQ(leak.status, 502);
  EXPECT_EQ(leak.body, "The backend response appears to expose a private credential.");

  const std::size_t before = backend.seen().size();
  Fetched keyed = curl(public_ + "/svc/x", {"-H", "Authorization: Bearer " + saved_key(user_)});
  EXPECT_EQ(keyed.status, 403);
  EXPECT_EQ(keyed.body, "Control credentials aren't application data.");
  EXPECT_EQ(backend.seen().size(), before);
  for (const std::string& seen : backend.seen()) {
    EXPECT_THAT(seen, ::testing::Not(HasSubstr(saved_key(user_))));
  }
  interrupt(*run);
}

// The run keeps its connections to a service open from one request to the next. A service
// that closes each one after answering, without saying so, still has every request answered,
// and each change reaches it exactly once.
TEST_F(OriginRun, AServiceClosingItsConnectionsStillGetsEachRequestOnce) {
  std::atomic<int> posts = 0;
  test::ScriptedServer backend([&](const std::string& request) {
    if (request.starts_with("POST ")) ++posts;
    return test::Reply{test::http_reply(200, request.substr(0, request.find(' '))),
                       test::Reply::Then::kClose};
  });
  ASSERT_EQ(user_.run({"origin", "add", "/svc", backend.url(), "--session", "s"}).status, 0);
  auto run = start_run();
  for (std::string method : {"GET", "POST", "GET", "POST", "GET"}) {
    std::vector<std::string> extra;
    if (method == "POST") extra = {"-X", "POST", "--data-binary", "x"};
    Fetched fetched = curl(public_ + "/svc/x", extra);
    EXPECT_EQ(fetched.status, 200) << method;
    EXPECT_EQ(fetched.body, method);
  }
  EXPECT_EQ(posts, 2);
  EXPECT_EQ(backend.requests().size(), 5u);
  EXPECT_EQ(run->err(), "");
  interrupt(*run);
}

TEST_F(OriginRun, ComesBackAfterTheGatewayRestarts) {
  ASSERT_EQ(user_.run({"origin", "serve", "/", site_.string(), "--session", "s"}).status, 0);
  auto run = start_run();
  EXPECT_EQ(curl(public_ + "/").body, "home");
  gateway_->stop();
  EXPECT_TRUE(run->wait_for_err("Origin disconnected; reconnecting shortly.\n")) << run->err();
  gateway_->start();
  // Connected again without restarting the command: a second ready event.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string out = run->out();
    if (out.find("Connected.") != out.rfind("Connected.")) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(curl(public_ + "/").body, "home");
  EXPECT_TRUE(run->running());
  interrupt(*run);
}

// The gateway's fault injection ends the event stream, once by a rule on the next stream (right
// after its ready event) and once on demand while serving: each time the run says it is
// reconnecting, connects again by itself and goes on serving.
TEST_F(OriginRun, KeepsServingWhenTheGatewayEndsItsStream) {
  ASSERT_EQ(user_.run({"origin", "serve", "/", site_.string(), "--session", "s"}).status, 0);
  const std::string faults = gateway_->url() + "_keplux-dev/faults";
  Fetched rule = curl(faults, {"-X", "POST", "-H", "Content-Type: application/json", "--data-binary",
                               R"({"action":"endStream","afterEvents":1,"pathContains":"/origin10/events"})"});
  ASSERT_EQ(rule.status, 201) << rule.body;
  auto run = start_run();
  const std::string notice = "Origin disconnected; reconnecting shortly.\n";
  auto count = [](const std::string& text, std::string_view needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  };
  // Until the run has said it is reconnecting and has connected again `rounds` times.
  auto reconnected = [&](std::size_t rounds) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (count(run->err(), notice) >= rounds && count(run->out(), "Connected.") > rounds) {
        return true;
      }
      std::this_thread::sleep_for(50ms);
    }
    return false;
  };
  struct Step {
    const char* name;
    std::function<void()> end_stream;
  } steps[] = {
      {"rule on the next stream", [] {}},
      {"ended on demand",
       [&] { EXPECT_EQ(curl(faults + "/end-streams", {"-X", "POST"}).status, 202); }},
  };
  std::size_t rounds = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.end_stream();
    ASSERT_TRUE(reconnected(++rounds)) << run->out() << run->err();
    EXPECT_EQ(curl(public_ + "/").body, "home");
    EXPECT_TRUE(run->running());
  }
  // One notice per ended stream, and nothing else said.
  std::string err = run->err();
  EXPECT_EQ(err, notice + notice);
  interrupt(*run);
}

// A loopback service that answers after a pause, counting what it was asked and answered.
class SlowBackend {
 public:
  explicit SlowBackend(std::chrono::milliseconds pause) {
    server_.routes().Get(".*", [this, pause](const httplib::Request&, httplib::Response& res) {
      ++asked_;
      std::this_thread::sleep_for(pause);
      res.set_content("slow", "text/plain");
      ++answered_;
    });
    server_.start();
  }
  std::string url() const { return server_.url(); }
  int asked() const { return asked_.load(); }
  int answered() const { return answered_.load(); }

 private:
  std::atomic<int> asked_{0};
  std::atomic<int> answered_{0};
  test::TestHttpServer server_;
};

// A public client that hangs up mid-request makes the gateway cancel the request, and the run
// then drops its answer instead of posting it. A fault rule that refuses the next reply posted
// shows whether one was: it stays unused through the cancelled request, and the next request's
// reply does meet it (the run says so, and that public client gets no answer).
TEST_F(OriginRun, DropsTheAnswerOfARequestWhoseClientLeft) {
  SlowBackend backend(1500ms);
  ASSERT_EQ(user_.run({"origin", "add", "/slow", backend.url(), "--session", "s"}).status, 0);
  const std::string faults = gateway_->url() + "_keplux-dev/faults";
  Fetched rule = curl(faults, {"-X", "POST", "-H", "Content-Type: application/json", "--data-binary",
                               R"({"action":"status","status":500,"method":"POST","pathContains":"/reply"})"});
  ASSERT_EQ(rule.status, 201) << rule.body;
  auto run = start_run();

  Fetched left = curl(public_ + "/slow/a", {"-m", "0.5"});
  EXPECT_EQ(left.status, 0);  // curl gave up and closed its connection
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (backend.answered() < 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(backend.answered(), 1);  // the request did reach the service
  std::this_thread::sleep_for(1s);   // time enough for a reply that shouldn't go
  EXPECT_THAT(curl(faults).body, HasSubstr(R"("times":1)"));
  EXPECT_EQ(run->err(), "");

  // The probe works: the next reply posted meets the rule.
  Fetched next = curl(public_ + "/slow/b", {"-m", "5"});
  EXPECT_NE(next.status, 200);
  EXPECT_TRUE(run->wait_for_err("An Origin reply wasn't accepted; it wasn't retried.\n", 20s))
      << run->err();
  EXPECT_THAT(curl(faults).body, HasSubstr(R"("rules":[])"));
  EXPECT_EQ(backend.asked(), 2);
  EXPECT_TRUE(run->running());
  interrupt(*run);
}

TEST_F(OriginRun, AppServeCreatesAnAppForANewSession) {
  auto run = std::make_unique<BackgroundProgram>(
      keplux_binary(),
      std::vector<std::string>{"app", "serve", site_.string(), "--session", "fresh",
                               "--base-url", gateway_->url(), "--json"},
      user_.env());
  ASSERT_TRUE(run->wait_for_out("\"event\":\"ready\"}\n")) << run->err();
  auto ready = nlohmann::json::parse(run->out());
  ASSERT_TRUE(ready["canonicalUrl"].is_string());
  const std::string url = ready["canonicalUrl"];
  EXPECT_NE(ready["appId"], id_);
  EXPECT_EQ(curl(url + "guide/").body, "guide");
  interrupt(*run);
  auto routes = [&] {
    RunResult listed = user_.run({"origin", "list", "--session", "fresh", "--json"});
    return nlohmann::json::parse(listed.out)["routes"];
  };
  const nlohmann::json first = routes();
  ASSERT_EQ(first.size(), 1u);

  // The same folder again (named another way) keeps the one root route and its ID.
  auto again = std::make_unique<BackgroundProgram>(
      keplux_binary(),
      std::vector<std::string>{"app", "serve", site_.string() + "/guide/..", "--session", "fresh"},
      user_.env());
  ASSERT_TRUE(again->wait_for_out("Ctrl-C to stop.\n")) << again->err();
  interrupt(*again);
  EXPECT_EQ(routes(), first);

  // Another folder doesn't replace it.
  std::filesystem::create_directories(site_ / "other");
  RunResult other = user_.run({"app", "serve", (site_ / "other").string(), "--session", "fresh"});
  EXPECT_EQ(other.status, 1);
  EXPECT_EQ(other.out, "");
  EXPECT_EQ(other.err,
            "A different root route is already configured; remove it before replacing it\n");
  EXPECT_EQ(routes(), first);
}

}  // namespace
}  // namespace keplux
