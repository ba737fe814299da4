// End-to-end: `origin run` against a scripted gateway, for what the development gateway never
// sends: malformed and hostile event streams, more requests than the relay takes at once,
// cancelled requests and refused replies.
#include <signal.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/base64.h"
#include "support/app_harness.h"
#include "support/background_program.h"
#include "support/test_http_server.h"

namespace keplux {
namespace {

using namespace std::chrono_literals;
using test::AppUser;
using test::BackgroundProgram;
using test::RunResult;

constexpr char kAppId[] = "abcdefghij23";
constexpr char kHost[] = "abcdefghij23.keplux.app";

std::string event(const std::string& name, const nlohmann::json& data) {
  return "event: " + name + "\ndata: " + data.dump() + "\n\n";
}

std::string ready(const std::string& listener = "L1", const std::string& app = kAppId) {
  return event("ready", {{"appId", app},
                         {"canonicalUrl", "https://abcdefghij23.keplux.app/"},
                         {"listenerId", listener},
                         {"version", "origin10.ready.v1"}});
}

std::string request(const std::string& id, const std::string& url,
                    const std::string& listener = "L1", const std::string& app = kAppId) {
  return event("request", {{"appId", app},
                           {"listenerId", listener},
                           {"method", "GET"},
                           {"requestId", id},
                           {"url", url},
                           {"version", "origin10.request.v1"}});
}

// A gateway that knows one app, sends a scripted event stream and records replies.
class ScriptedGateway {
 public:
  ScriptedGateway() {
    const std::string base = std::string("/_keplux-dev/host/") + kHost + "/api/";
    auto& routes = server_.routes();
    routes.Get(base + "app11", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(nlohmann::json{{"appId", kAppId},
                                     {"canonicalUrl", std::string("https://") + kHost + "/"},
                                     {"expiresAt", nullptr},
                                     {"schema", "keplux.app11.v1"},
                                     {"state", "active"}}
                          .dump(),
                      "application/json");
    });
    routes.Get(base + "origin10/events", [this](const httplib::Request&, httplib::Response& res) {
      std::string script;
      {
        std::lock_guard lock(mutex_);
        script = script_;
        res.status = stream_status_;
      }
      res.set_chunked_content_provider(
          stream_type_, [this, script](size_t, httplib::DataSink& sink) {
            if (!script.empty() && !sink.write(script.data(), script.size())) return false;
            while (!closing_ && sink.is_writable()) std::this_thread::sleep_for(20ms);
            sink.done();
            return true;
          });
    });
    routes.Post(base + R"(origin10/requests/([^/]+)/reply)",
                [this](const httplib::Request& req, httplib::Response& res) {
                  const std::string id = req.matches[1];
                  {
                    std::lock_guard lock(mutex_);
                    replies_[id] = req.body;
                  }
                  res.status = reply_status(id);
                });
    server_.start();
  }
  ~ScriptedGateway() { closing_ = true; }

  void script(std::string text, int status = 200, std::string type = "text/event-stream") {
    std::lock_guard lock(mutex_);
    script_ = std::move(text);
    stream_status_ = status;
    stream_type_ = std::move(type);
  }
  std::map<std::string, std::string> replies() {
    std::lock_guard lock(mutex_);
    return replies_;
  }
  std::string url() const { return server_.url(); }
  // Waits until the reply to `id` has arrived (its answer may still be on its way).
  bool wait_for_reply(const std::string& id) {
    for (int i = 0; i < 3000; ++i) {
      if (replies().contains(id)) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

 private:
  // The answer to the reply for request `id`: "answer-N" gets status N, "late-answer-N" gets
  // it 1.5 s later, "held..." gets none until the gateway closes, "refused" gets 200, anything
  // else 202.
  int reply_status(std::string_view id) {
    if (id.starts_with("held")) {
      while (!closing_) std::this_thread::sleep_for(20ms);
      return 503;
    }
    if (id == "refused") return 200;
    if (id.starts_with("late-")) {
      std::this_thread::sleep_for(1500ms);
      id.remove_prefix(5);
    }
    if (id.starts_with("answer-")) return std::stoi(std::string(id.substr(7)));
    return 202;
  }

  std::mutex mutex_;
  std::string script_;
  int stream_status_ = 200;
  std::string stream_type_ = "text/event-stream";
  std::map<std::string, std::string> replies_;
  std::atomic<bool> closing_{false};
  test::TestHttpServer server_;
};

// A loopback service whose /slow answers after `ms` milliseconds.
class SlowBackend {
 public:
  SlowBackend() {
    server_.routes().Get(".*", [](const httplib::Request& req, httplib::Response& res) {
      if (req.has_param("ms")) {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(req.get_param_value("ms"))));
      }
      res.set_content("hi", "text/plain");
    });
    server_.start();
  }
  std::string url() const { return server_.url(); }

 private:
  test::TestHttpServer server_;
};

class OriginStream : public ::testing::Test {
 protected:
  void SetUp() override {
    // The app as `app new` through this gateway would have saved it.
    const auto data = user_.data_dir();
    std::filesystem::create_directories(data);
    ::chmod(data.c_str(), 0700);
    const std::string base = gateway_.url();
    nlohmann::json apps = {
        {"version", 1},
        {"apps",
         {{base + "|" + kAppId,
           {{"appId", kAppId},
            {"baseUrl", base},
            {"canonicalUrl", std::string("https://") + kHost + "/"},
            {"control", base + "_keplux-dev/host/" + kHost + "/api/app11"},
            {"managementKey", "test-key-not-a-real-one"}}}}}};
    const auto file = data / "apps.json";
    std::ofstream(file) << apps.dump(2) << "\n";
    ::chmod(file.c_str(), 0600);
    RunResult added = user_.run({"origin", "add", "/", backend_.url(), "--app", kAppId});
    ASSERT_EQ(added.status, 0) << added.err;
  }

  std::unique_ptr<BackgroundProgram> start() {
    return std::make_unique<BackgroundProgram>(
        KEPLUX_BINARY, std::vector<std::string>{"origin", "run", "--app", kAppId}, user_.env());
  }

  AppUser user_;
  ScriptedGateway gateway_;
  SlowBackend backend_;
};

TEST_F(OriginStream, FatalStreams) {
  std::string seventeen = ready();
  for (int i = 0; i < 17; ++i) seventeen += request("slow" + std::to_string(i), "/slow?ms=3000");
  struct Case {
    std::string name;
    std::string script;
    std::string message;
    int status = 200;
    std::string type = "text/event-stream";
  } cases[] = {
      {"over-long line", "data: " + std::string(2097152, 'x') + "\n",
       "Origin event exceeded its size limit"},
      {"data over the event limit",
       "data: " + std::string(1200000, 'x') + "\ndata: " + std::string(1200000, 'x') + "\n\n",
       "Origin event exceeded its size limit"},
      {"invalid UTF-8", "data: \"\xff\"\n\n", "Invalid Origin event text"},
      {"data not JSON", "event: ping\ndata: hello\n\n", "Invalid Origin event JSON"},
      {"ready for another app", ready("L1", "abcdefghij45"),
       "Origin ready event doesn't match this app"},
      {"bad listener ID", ready("L 1"), "Invalid Origin listener ID"},
      {"request before ready", request("r1", "/"), "Origin sent a request before it was ready"},
      {"request for another listener", ready() + request("r1", "/", "L2"),
       "Origin request doesn't match this app/listener"},
      {"request for another app", ready() + request("r1", "/", "L1", "abcdefghij45"),
       "Origin request doesn't match this app/listener"},
      {"bad request ID", ready() + request("../r1", "/"), "Invalid Origin request ID"},
      {"17 in flight", seventeen, "Too many in-flight Origin requests"},
      {"refused stream", "", "Origin connection returned HTTP 401", 401},
      {"not an event stream", "", "The Origin endpoint didn't return an event stream", 200,
       "text/html"},
  };
  for (const Case& c : cases) {
    gateway_.script(c.script, c.status, c.type);
    auto run = start();
    RunResult ended = run->wait(60s);
    EXPECT_EQ(ended.status, 1) << c.name;
    EXPECT_THAT(ended.err, ::testing::EndsWith(c.message + "\n")) << c.name;
    EXPECT_THAT(ended.err, ::testing::Not(::testing::HasSubstr("reconnecting"))) << c.name;
  }
}

TEST_F(OriginStream, RepliesAndCancels) {
  gateway_.script(ready() + event("ping", nlohmann::json::object()) + ": comment\n\n" +
                  request("slow", "/slow?ms=1500") + event("cancel", {{"requestId", "slow"}}) +
                  event("cancel", {{"requestId", "unknown"}}) + request("fast", "/hello") +
                  request("refused", "/hello") + request("bad", "/%2e%2e/x"));
  auto run = start();
  ASSERT_TRUE(run->wait_for_err("An Origin reply wasn't accepted; it wasn't retried.\n"))
      << run->err();
  std::this_thread::sleep_for(2500ms);  // the cancelled request has long finished by now
  auto replies = gateway_.replies();
  EXPECT_EQ(replies.count("slow"), 0u);
  ASSERT_EQ(replies.count("fast"), 1u);
  const std::string& text = replies["fast"];
  nlohmann::json reply = nlohmann::json::parse(text);
  EXPECT_EQ(reply.dump(), text);  // compact, keys in ascending order
  EXPECT_EQ(reply["listenerId"], "L1");
  EXPECT_EQ(reply["status"], 200);
  EXPECT_EQ(base64_decode(reply["bodyBase64"].get<std::string>()), "hi");
  nlohmann::json bad = nlohmann::json::parse(replies["bad"]);
  EXPECT_EQ(bad["status"], 403);
  EXPECT_EQ(bad["headers"], nlohmann::json::parse(
                                R"([["content-type","text/plain; charset=utf-8"],["cache-control","no-store"]])"));
  EXPECT_EQ(run->err(), "An Origin reply wasn't accepted; it wasn't retried.\n");
  EXPECT_EQ(run->out(), "Connected.\n\nhttps://abcdefghij23.keplux.app/\n\nServing local routes "
                        "while this command runs. Ctrl-C to stop.\n");
  run->signal(SIGTERM);
  EXPECT_EQ(run->wait().status, 128 + SIGTERM);
}

TEST_F(OriginStream, EachRefusedReplyIsReportedOnceWhileTheRunIsIdle) {
  constexpr char kNotice[] = "An Origin reply wasn't accepted; it wasn't retried.\n";
  const struct {
    int status;
    bool refused;
  } cases[] = {{202, false}, {409, false}, {400, true}, {500, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    const std::string id = "answer-" + std::to_string(c.status);
    gateway_.script(ready() + request(id, "/hello"));
    auto run = start();
    ASSERT_TRUE(gateway_.wait_for_reply(id)) << run->err();
    // Nothing else happens: the refusal is still reported while the run goes on.
    if (c.refused) {
      EXPECT_TRUE(run->wait_for_err(kNotice)) << run->err();
    }
    run->signal(SIGTERM);
    RunResult ended = run->wait();
    EXPECT_EQ(ended.status, 128 + SIGTERM);
    EXPECT_EQ(ended.err, c.refused ? kNotice : "");
  }
}

TEST_F(OriginStream, TheLastReplysRefusalIsReportedBeforeCtrlCEndsTheRun) {
  // The gateway takes its time answering the reply; Ctrl-C comes before the answer does.
  gateway_.script(ready() + request("late-answer-500", "/hello"));
  auto run = start();
  ASSERT_TRUE(gateway_.wait_for_reply("late-answer-500")) << run->err();
  run->signal(SIGINT);
  RunResult ended = run->wait();
  EXPECT_EQ(ended.status, 128 + SIGINT);
  EXPECT_EQ(ended.err, "An Origin reply wasn't accepted; it wasn't retried.\n");
}

TEST_F(OriginStream, ASecondCtrlCEndsTheRunAtOnce) {
  // The gateway never answers the reply, so the orderly stop of the first Ctrl-C waits for that
  // answer until the reply's time runs out, and would then report it as not accepted.
  gateway_.script(ready() + request("held", "/hello"));
  auto run = start();
  ASSERT_TRUE(gateway_.wait_for_reply("held")) << run->err();
  // Ctrl-C again and again: the first one starts the orderly stop, the next one ends it.
  for (int i = 0; i < 600 && run->running(); ++i) {
    run->signal(SIGINT);
    std::this_thread::sleep_for(100ms);
  }
  RunResult ended = run->wait();
  if (test::test_sandbox_mode() == "auto" && ended.status == 128 + SIGKILL) {
    // Inside the sandbox the launcher passes a signal on once and kills the run when it is
    // still there 3 s later: the same quick end, under another status.
  } else {
    EXPECT_EQ(ended.status, 128 + SIGINT);
  }
  EXPECT_EQ(ended.err, "");  // ended before the wait for the answer was over
}

// Ctrl-C and then a SIGTERM (or the other way round), as from a user and then a supervisor
// stopping the run: the second signal ends it at once, whichever the first one was.
TEST_F(OriginStream, AnotherKindOfSignalDuringTheStopEndsTheRunAtOnce) {
  const struct {
    int first;
    int second;
  } cases[] = {{SIGINT, SIGTERM}, {SIGTERM, SIGINT}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    const std::string id = "held-" + std::to_string(c.first);
    gateway_.script(ready() + request(id, "/hello"));
    auto run = start();
    ASSERT_TRUE(gateway_.wait_for_reply(id)) << run->err();
    run->signal(c.first);
    std::this_thread::sleep_for(300ms);  // the orderly stop is waiting for the reply's answer
    ASSERT_TRUE(run->running());
    run->signal(c.second);
    RunResult ended = run->wait();
    if (test::test_sandbox_mode() == "auto" && ended.status == 128 + SIGKILL) {
      // As above: the launcher kills a run still there 3 s after the signal it passed on.
    } else {
      EXPECT_EQ(ended.status, 128 + c.second);
    }
    EXPECT_EQ(ended.err, "");
  }
}

}  // namespace
}  // namespace keplux
