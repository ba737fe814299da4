// The server underneath the gateway, tried the way a hostile or careless client would: framing
// that two readers could take differently, Host names that aren't this gateway's, heads that
// never end or never stop growing, and many slow connections at once.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "connection.h"
#include "platform/ascii.h"
#include "request_head.h"
#include "support/gateway_harness.h"
#include "support/zip_builder.h"

namespace keplux::devgw {
namespace {

using nlohmann::json;
using test::GatewayHarness;
using test::RawConnection;

using namespace std::chrono_literals;

// Sends `request` on a new connection; the reply, and whether the gateway then closed.
std::string exchange(GatewayHarness& h, const std::string& request, bool* closed) {
  RawConnection raw(h.port());
  raw.send(request);
  return raw.read_all(std::chrono::seconds(10), closed);
}

// The values of the Connection fields in the head of the last answer in `replies`.
std::vector<std::string> connection_fields(std::string_view replies) {
  size_t start = replies.rfind("HTTP/1.1 ");
  std::string_view head = replies.substr(start == std::string_view::npos ? 0 : start);
  head = head.substr(0, head.find("\r\n\r\n") + 2);
  std::vector<std::string> values;
  for (size_t at = head.find("\r\n"); at != std::string_view::npos; at = head.find("\r\n", at + 2)) {
    std::string_view line = head.substr(at + 2, head.find("\r\n", at + 2) - at - 2);
    if (line.size() > 11 && equals_ignoring_ascii_case(line.substr(0, 11), "connection:")) {
      values.emplace_back(trim_spaces_and_tabs(line.substr(11)));
    }
  }
  return values;
}

TEST(Server, AmbiguousFramingIsRefusedAndTheConnectionClosed) {
  GatewayHarness h;
  const std::string host = "Host: " + h.host() + "\r\n";
  const std::string body = R"({"expiresIn":"1d"})";  // 18 bytes
  const std::string post = "POST /api/app11/apps HTTP/1.1\r\n" + host +
                           "Content-Type: application/json\r\n";
  const std::string chunked = "12\r\n" + body + "\r\n0\r\n\r\n";
  struct Case {
    std::string what;
    std::string request;
  };
  const Case cases[] = {
      {"two different lengths", post + "Content-Length: 18\r\nContent-Length: 5\r\n\r\n" + body},
      {"space before the colon", post + "Transfer-Encoding : chunked\r\n\r\n" + chunked},
      {"unknown transfer coding", post + "Transfer-Encoding: gzip, chunked\r\n\r\n" + chunked},
      {"signed length", post + "Content-Length: +18\r\n\r\n" + body},
      {"length and coding", post + "Content-Length: 18\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked},
      {"HTTP/9.9", "GET /api/ HTTP/9.9\r\n" + host + "\r\n"},
      {"folded header line", "GET /api/ HTTP/1.1\r\n" + host + "X-A: 1\r\n folded\r\n\r\n"},
      {"bare line feeds", "GET /api/ HTTP/1.1\n" + host + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    bool closed = false;
    std::string reply = exchange(h, c.request + "GET /api/ HTTP/1.1\r\n" + host + "\r\n", &closed);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 400 ")) << reply;
    EXPECT_NE(reply.find("\r\nConnection: close\r\n"), std::string::npos) << reply;
    EXPECT_TRUE(closed);
    // Nothing after the refused head was taken as a request of its own.
    EXPECT_EQ(reply.find("\nHTTP/1.1 "), std::string::npos) << reply;
  }
  // None of them made an app.
  EXPECT_EQ(h.gateway->context().store->count_apps().value_or(-1), 0);
}

// A body the gateway refuses ends its connection, and the answer says so exactly once,
// whether or not the client asked for the close itself.
TEST(Server, RefusedBodiesSayConnectionCloseOnce) {
  GatewayHarness h;
  const std::string post = "POST /api/app11/apps HTTP/1.1\r\nHost: " + h.host() +
                           "\r\nContent-Type: application/json\r\n";
  struct Case {
    std::string what;
    std::string request;
    std::string status;
  };
  const Case cases[] = {
      {"broken chunk", post + "Transfer-Encoding: chunked\r\n\r\nzz\r\n{}\r\n0\r\n\r\n", "400"},
      {"broken chunk, client closing",
       post + "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\nzz\r\n{}\r\n0\r\n\r\n",
       "400"},
      {"too large", post + "Content-Length: 99999999\r\n\r\n{", "413"},
      {"too large, client closing",
       post + "Content-Length: 99999999\r\nConnection: close\r\n\r\n{", "413"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    bool closed = false;
    std::string reply = exchange(h, c.request, &closed);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 " + c.status + " ")) << reply;
    EXPECT_EQ(connection_fields(reply), std::vector<std::string>{"close"}) << reply;
    EXPECT_TRUE(closed);
  }
}

TEST(Server, OnlyLoopbackNamesWithOurPortReachTheGateway) {
  GatewayHarness h;
  const std::string port = std::to_string(h.port());
  struct Case {
    std::string host_lines;
    int status;
  };
  const Case cases[] = {
      {"Host: 127.0.0.1:" + port + "\r\n", 200},
      {"Host: localhost:" + port + "\r\n", 200},
      {"Host: LocalHost:" + port + "\r\n", 200},
      {"Host: [::1]:" + port + "\r\n", 200},
      {"Host: evil.example:" + port + "\r\n", 421},
      {"Host: evil.example\r\n", 421},
      {"Host: localhost:1\r\n", 421},
      {"Host: 127.0.0.2:" + port + "\r\n", 421},
      {"Host: localhost.evil.example:" + port + "\r\n", 421},
      {"", 400},
      {"Host: localhost:" + port + "\r\nHost: localhost:" + port + "\r\n", 400},
      {"Host: \r\n", 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host_lines);
    bool closed = false;
    std::string reply =
        exchange(h, "POST /api/app11/apps HTTP/1.1\r\n" + c.host_lines +
                        "Content-Type: application/json\r\nContent-Length: 18\r\n"
                        "Connection: close\r\n\r\n{\"expiresIn\":\"1d\"}",
                 &closed);
    int expected = c.status == 200 ? 201 : c.status;
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 " + std::to_string(expected) + " ")) << reply;
  }
  // Only the four loopback names made apps; the rebinding attempt made none.
  EXPECT_EQ(h.gateway->context().store->count_apps().value_or(-1), 4);
}

TEST(Server, OversizedHeadsAreRefused) {
  GatewayHarness h;
  const std::string host = "Host: " + h.host() + "\r\n";
  struct Case {
    std::string request;
    std::string status;
  };
  const Case cases[] = {
      {"GET /" + std::string(kMaxRequestLine, 'a') + " HTTP/1.1\r\n" + host + "\r\n", "414"},
      {"GET /api/ HTTP/1.1\r\n" + host + "X-Big: " + std::string(kMaxRequestHead, 'b') + "\r\n\r\n",
       "431"},
      // A head that never ends is refused once it passes the limit, not read for ever.
      {"GET /api/ HTTP/1.1\r\n" + host + "X-Big: " + std::string(kMaxRequestHead * 3, 'b'), "431"},
  };
  for (const Case& c : cases) {
    bool closed = false;
    std::string reply = exchange(h, c.request, &closed);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 " + c.status + " ")) << reply.substr(0, 80);
    EXPECT_TRUE(closed);
  }
}

TEST(Server, HealthIsAnsweredWhileSlowClientsTrickleTheirHeads) {
  GatewayHarness h;
  // 70 connections, each sending one header line per second and never finishing its head:
  // more than there are workers, so any worker they held would starve the health check.
  std::vector<std::unique_ptr<RawConnection>> slow;
  for (int i = 0; i < 70; ++i) {
    slow.push_back(std::make_unique<RawConnection>(h.port()));
    slow.back()->send("POST /api/app11/apps HTTP/1.1\r\n");
  }
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    for (int line = 0; !done; ++line) {
      for (auto& c : slow) c->send("X-Slow-" + std::to_string(line) + ": 1\r\n");
      for (int i = 0; i < 10 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  for (int i = 0; i < 5; ++i) {
    auto health = h.client()->Get("/api/");
    ASSERT_TRUE(health) << "health went unanswered with slow clients connected";
    EXPECT_EQ(health->status, 200);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  done = true;
  trickle.join();
}

// While other clients keep every worker busy with one request per connection, workers take
// new connections straight off the backlog; one whose head is still on its way must be handed
// back and answered once the rest arrives, not forgotten.
TEST(Server, HeadsArrivingInPiecesAreAnsweredWhileWorkersAreBusy) {
  GatewayHarness h;
  std::atomic<bool> done{false};
  std::vector<std::thread> busy;
  for (int t = 0; t < 4; ++t) {
    busy.emplace_back([&] {
      while (!done) {
        bool closed = false;
        exchange(h, "GET /api/ HTTP/1.1\r\nHost: " + h.host() + "\r\nConnection: close\r\n\r\n",
                 &closed);
      }
    });
  }
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    RawConnection raw(h.port());
    raw.send("GET /api/ HTTP/1.1\r\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    raw.send("Host: " + h.host() + "\r\nConnection: close\r\n\r\n");
    std::string reply = raw.read_all(std::chrono::seconds(5));
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 ")) << reply;
  }
  done = true;
  for (std::thread& t : busy) t.join();
}

TEST(Server, OneClientCantTakeEveryConnection) {
  GatewayHarness h;
  ServerLimits limits;
  std::vector<std::unique_ptr<RawConnection>> held;
  for (size_t i = 0; i < limits.max_connections_per_client; ++i) {
    held.push_back(std::make_unique<RawConnection>(h.port()));
  }
  // Let the gateway accept them all before the one over the cap.
  auto health = h.client();
  bool closed = false;
  std::string reply;
  for (int attempt = 0; attempt < 50 && !reply.starts_with("HTTP/1.1 503 "); ++attempt) {
    reply = exchange(h, "GET /api/ HTTP/1.1\r\nHost: " + h.host() + "\r\n\r\n", &closed);
  }
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 503 ")) << reply;
  EXPECT_TRUE(closed);
  held.clear();
  // Once they are gone, the client is served again.
  bool served = false;
  for (int attempt = 0; attempt < 100 && !served; ++attempt) {
    auto r = h.client()->Get("/api/");
    served = r && r->status == 200;
    if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(served);
}

// A client may end its side of the connection once its requests are sent (a half-close, as
// HTTP allows): each request is still answered, whichever way the gateway serves it, and the
// connection then closes.
TEST(Server, AClientThatEndsItsSideIsStillAnswered) {
  GatewayHarness h;
  test::TestApp app = h.create_app();
  ASSERT_EQ(h.client()->Post(app.control + "/hosting", app.auth(),
                             test::build_zip({{"index.html", "published page"}}),
                             "application/zip")->status,
            200);
  const std::string host = "Host: " + h.host() + "\r\n";
  const std::string health = "GET /api/ HTTP/1.1\r\n" + host + "\r\n";
  const std::string details =
      "GET " + app.control + " HTTP/1.1\r\n" + host + "Authorization: Bearer " + app.key + "\r\n\r\n";
  const std::string page = "GET " + app.site + " HTTP/1.1\r\n" + host + "\r\n";
  struct Case {
    const char* what;
    std::string requests;
    std::vector<std::string> answers;  // a piece of each answer's body, in order
  };
  const Case cases[] = {
      {"health", health, {"\"gateway\":true"}},
      {"the apps API", details, {app.id}},
      {"a published site", page, {"published page"}},
      {"a pipelined pair", page + health, {"published page", "\"gateway\":true"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RawConnection raw(h.port());
    raw.send(c.requests);
    raw.end_sending();
    bool closed = false;
    std::string got = raw.read_all(10s, &closed);
    EXPECT_TRUE(closed);
    size_t at = 0;
    for (const std::string& piece : c.answers) {
      size_t status = got.find("HTTP/1.1 200 ", at);
      ASSERT_NE(status, std::string::npos) << got;
      at = got.find(piece, status);
      ASSERT_NE(at, std::string::npos) << got;
    }
  }
}

// A server of its own, with small limits and two routes: /echo/ID answers "ID." and /hold
// doesn't answer until the test lets it.
class BareServer {
 public:
  explicit BareServer(ServerLimits limits) : server(limits) {
    server.Get(R"(/echo/([\w-]+))", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.matches[1].str() + ".", "text/plain");
    });
    server.Get("/hold", [this](const httplib::Request&, httplib::Response& res) {
      std::unique_lock lock(mutex_);
      held_ = true;
      changed_.notify_all();
      changed_.wait(lock, [this] { return released_; });
      res.set_content("held.", "text/plain");
    });
    port = server.bind_and_listen("127.0.0.1", 0).value_or(0);
    server.start();
  }
  ~BareServer() {
    let_go();
    server.stop();
  }

  std::string request(const std::string& path) const {
    return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  }
  bool wait_until_held() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [this] { return held_; });
  }
  void let_go() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

  LoopbackServer server;
  uint16_t port = 0;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
  bool released_ = false;
};

// The bodies of the whole replies in `bytes`, in order; "?" for a reply that isn't a 200.
std::vector<std::string> reply_bodies(std::string_view bytes) {
  std::vector<std::string> bodies;
  while (!bytes.empty()) {
    size_t end = bytes.find("\r\n\r\n");
    size_t length = bytes.find("Content-Length: ");
    if (end == std::string_view::npos || length == std::string_view::npos || length > end) break;
    size_t size = std::stoul(std::string(bytes.substr(length + 16, 8)));
    if (end + 4 + size > bytes.size()) break;
    bodies.emplace_back(bytes.starts_with("HTTP/1.1 200 ") ? bytes.substr(end + 4, size) : "?");
    bytes.remove_prefix(end + 4 + size);
  }
  return bodies;
}

// Many more keep-alive clients than workers, each sending several requests at once, the last
// one cut inside its head: every client gets every answer, in its order, on its connection.
TEST(Server, ManyKeepAliveClientsGetEveryAnswerInOrder) {
  ServerLimits limits;
  limits.workers = 3;
  BareServer s(limits);
  constexpr int kClients = 24;
  constexpr int kRounds = 12;
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&s, c] {
      RawConnection raw(s.port);
      for (int round = 0; round < kRounds; ++round) {
        std::vector<std::string> expected;
        std::string batch;
        for (int k = 0; k < 3; ++k) {
          expected.push_back(std::to_string(c) + "-" + std::to_string(round) + "-" + std::to_string(k) + ".");
          batch += s.request("/echo/" + expected.back().substr(0, expected.back().size() - 1));
        }
        size_t cut = batch.size() - 12;
        raw.send(batch.substr(0, cut));
        if (round % 3 == 0) std::this_thread::sleep_for(2ms);
        raw.send(batch.substr(cut));
        std::string got = raw.read_until(expected.back(), 20s);
        ASSERT_EQ(reply_bodies(got), expected) << "client " << c << ", round " << round << ":\n" << got;
        EXPECT_EQ(got.find("Connection: close"), std::string::npos);
      }
    });
  }
  for (std::thread& t : clients) t.join();
}

// With a single worker: a head that trickles in past its time-out is answered 408, so is a
// connection that never sends anything, and a kept-alive one left idle is closed without a
// word; none of them keeps the worker from a client that asks meanwhile.
TEST(Server, SlowAndIdleConnectionsTimeOutWhileOthersAreServed) {
  ServerLimits limits;
  limits.workers = 1;
  limits.head_timeout = 400ms;
  limits.idle_timeout = 400ms;
  BareServer s(limits);
  RawConnection silent(s.port);
  RawConnection slow(s.port);
  RawConnection idle(s.port);
  slow.send("GET /echo/slow HTTP/1.1\r\n");
  idle.send(s.request("/echo/idle"));
  ASSERT_NE(idle.read_until("idle.", 10s).find("idle."), std::string::npos);

  std::atomic<bool> done{false};
  std::thread trickle([&] {
    for (int line = 0; !done && line < 200; ++line) {
      slow.send("X-Slow-" + std::to_string(line) + ": 1\r\n");
      std::this_thread::sleep_for(50ms);
    }
  });
  struct Ending {
    const char* what;
    RawConnection* conn;
    std::string reply_start;  // empty: closed without a reply
  };
  const Ending endings[] = {
      {"silent", &silent, "HTTP/1.1 408 "},
      {"slow head", &slow, "HTTP/1.1 408 "},
      {"idle after a reply", &idle, ""},
  };
  struct Outcome {
    std::string rest;
    bool closed = false;
  };
  std::vector<std::future<Outcome>> outcomes;
  for (const Ending& e : endings) {
    outcomes.push_back(std::async(std::launch::async, [conn = e.conn] {
      Outcome o;
      o.rest = conn->read_all(20s, &o.closed);
      return o;
    }));
  }
  RawConnection busy(s.port);
  int answered = 0;
  for (int i = 0; outcomes.back().wait_for(0s) != std::future_status::ready || i < 3; ++i) {
    busy.send(s.request("/echo/busy-" + std::to_string(i)));
    std::string reply = busy.read_until("busy-" + std::to_string(i) + ".", 10s);
    ASSERT_TRUE(reply.starts_with("HTTP/1.1 200 ")) << reply;
    ++answered;
  }
  done = true;
  trickle.join();
  for (size_t i = 0; i < outcomes.size(); ++i) {
    SCOPED_TRACE(endings[i].what);
    Outcome o = outcomes[i].get();
    EXPECT_TRUE(o.closed);
    if (endings[i].reply_start.empty()) {
      EXPECT_EQ(o.rest, "");
    } else {
      EXPECT_TRUE(o.rest.starts_with(endings[i].reply_start)) << o.rest;
    }
  }
  EXPECT_GE(answered, 3);
}

// A body that stops coming is refused and its connection closed: the rest of it, should the
// client send it later, would otherwise be read as the start of its next request.
TEST(Server, AStalledBodyEndsItsConnection) {
  ServerLimits limits;
  limits.workers = 1;
  limits.read_timeout = 500ms;
  limits.idle_timeout = 60s;
  BareServer s(limits);
  s.server.Post("/body", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content("got:" + req.body, "text/plain");
  });
  RawConnection raw(s.port);
  const std::string rest = s.request("/echo/smuggled");
  raw.send("POST /body HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(s.port) +
           "\r\nContent-Length: " + std::to_string(2 + rest.size()) + "\r\n\r\nab");
  std::string refusal = raw.read_until("\r\n\r\n", 10s);
  EXPECT_TRUE(refusal.starts_with("HTTP/1.1 400 ")) << refusal;
  // The client is told not to send its next request on this connection.
  EXPECT_EQ(connection_fields(refusal), std::vector<std::string>{"close"}) << refusal;
  raw.send(rest);
  bool closed = false;
  std::string after = raw.read_all(10s, &closed);
  EXPECT_EQ(after.find("smuggled."), std::string::npos) << after;
  EXPECT_TRUE(closed);
}

// A chunked body may end with trailer fields: the body is read without them, and a request
// sent after it on the same connection is answered as its own. A trailer line that is
// malformed, or a trailer larger than a head may be, is refused and ends the connection.
TEST(Server, ChunkedBodiesMayEndWithTrailerFields) {
  ServerLimits limits;
  limits.workers = 2;
  BareServer s(limits);
  s.server.Post("/body", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content("got:" + req.body, "text/plain");
  });
  const std::string post = "POST /body HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(s.port) +
                           "\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string chunks = "3\r\nabc\r\n2;ext=1\r\nde\r\n0\r\n";
  struct Case {
    std::string what;
    std::string trailer;  // the lines between the last chunk and the empty line
    bool accepted;
  };
  const Case cases[] = {
      {"no trailer", "", true},
      {"one field", "X-Checksum: 1234\r\n", true},
      {"several, one empty", "X-A: 1\r\nX-B:\r\nX-C: a b\tc\r\n", true},
      {"a size of zeros", "", true},
      {"no colon", "X-A 1\r\n", false},
      {"bare line feed", "X-A: 1\n", false},
      {"space in the name", "X A: 1\r\n", false},
      {"larger than a head", "X-Big: " + std::string(kMaxRequestHead, 'b') + "\r\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string body = chunks;
    if (c.what == "a size of zeros") body.replace(body.rfind("0\r\n"), 3, "000\r\n");
    RawConnection raw(s.port);
    raw.send(post + body + c.trailer + "\r\n" + s.request("/echo/next"));
    if (c.accepted) {
      std::string got = raw.read_until("next.", 10s);
      EXPECT_EQ(reply_bodies(got), (std::vector<std::string>{"got:abcde", "next."})) << got;
      EXPECT_FALSE(raw.closed());
    } else {
      bool closed = false;
      std::string got = raw.read_all(10s, &closed);
      EXPECT_TRUE(got.starts_with("HTTP/1.1 400 ")) << got;
      EXPECT_EQ(connection_fields(got), std::vector<std::string>{"close"}) << got;
      EXPECT_EQ(got.find("next."), std::string::npos) << got;
      EXPECT_TRUE(closed);
    }
  }
}

// stop() closes at once the connections that wait for a head or for their next request, lets
// the request being served finish and then closes its connection, and returns once it has.
TEST(Server, StopEndsWaitingConnectionsAndLetsTheBusyOneFinish) {
  ServerLimits limits;
  limits.workers = 2;
  BareServer s(limits);
  RawConnection idle(s.port);
  RawConnection half(s.port);
  RawConnection busy(s.port);
  idle.send(s.request("/echo/a"));
  ASSERT_NE(idle.read_until("a.", 10s).find("a."), std::string::npos);
  half.send("GET /echo/b HTTP/1.1\r\nHo");
  busy.send(s.request("/hold"));
  ASSERT_TRUE(s.wait_until_held());

  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    s.server.stop();
    stopped = true;
  });
  for (RawConnection* waiting : {&idle, &half}) {
    bool closed = false;
    EXPECT_EQ(waiting->read_all(20s, &closed), "");
    EXPECT_TRUE(closed);
  }
  EXPECT_FALSE(stopped);  // still waiting for the held request
  s.let_go();
  bool closed = false;
  std::string reply = busy.read_all(20s, &closed);
  stopper.join();
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 ")) << reply;
  EXPECT_TRUE(reply.ends_with("held.")) << reply;
  EXPECT_EQ(connection_fields(reply), std::vector<std::string>{"close"}) << reply;
  EXPECT_TRUE(closed);
}

// Over either cap a new connection is answered 503 and closed; another client address isn't
// held to the first one's cap, and once a connection ends there is room again.
TEST(Server, ConnectionCapsRefuseWith503UntilThereIsRoom) {
  struct Case {
    const char* what;
    size_t max_connections;
    size_t per_client;
    const char* newcomer;       // address of the connection over the cap
    const char* other_client;   // served even so, or null
  };
  const Case cases[] = {
      {"per client", 8, 2, "127.0.0.1", "127.0.0.2"},
      {"in all", 2, 8, "127.0.0.2", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ServerLimits limits;
    limits.workers = 2;
    limits.max_connections = c.max_connections;
    limits.max_connections_per_client = c.per_client;
    BareServer s(limits);
    std::vector<std::unique_ptr<RawConnection>> held;
    for (int i = 0; i < 2; ++i) {
      held.push_back(std::make_unique<RawConnection>(s.port, "127.0.0.1"));
      held.back()->send(s.request("/echo/held"));
      ASSERT_NE(held.back()->read_until("held.", 10s).find("held."), std::string::npos);
    }
    {
      RawConnection over(s.port, c.newcomer);
      over.send(s.request("/echo/over"));
      bool closed = false;
      std::string reply = over.read_all(20s, &closed);
      EXPECT_TRUE(reply.starts_with("HTTP/1.1 503 ")) << reply;
      EXPECT_NE(reply.find("too_many_connections"), std::string::npos) << reply;
      EXPECT_TRUE(closed);
    }
    if (c.other_client) {
      RawConnection other(s.port, c.other_client);
      other.send(s.request("/echo/other"));
      EXPECT_NE(other.read_until("other.", 10s).find("other."), std::string::npos);
    }
    held.pop_back();
    // The server learns of the close on its own time.
    bool served = false;
    for (int attempt = 0; attempt < 200 && !served; ++attempt) {
      RawConnection again(s.port, c.newcomer);
      again.send(s.request("/echo/again"));
      std::string reply = again.read_until("again.", 10s);
      served = reply.starts_with("HTTP/1.1 200 ");
      if (!served) std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(served);
  }
}


// A server whose accepting thread answers /now/NAME ("NAME!") and POST /body (its body) itself,
// parks /park/NAME until the test answers it, and declines everything else: /echo/NAME ("NAME.")
// and POST /body with a body it can't see whole are served by a worker. (A worker answers
// /now/NAME the same way: it serves the requests that follow one of its own on a connection.)
class LoopServer {
 public:
  struct Parked {
    std::string name;
    ParkedReply reply;
  };

  explicit LoopServer(ServerLimits limits, std::chrono::milliseconds park_deadline = 20s)
      : server(limits) {
    server.Get(R"(/echo/([\w-]+))", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.matches[1].str() + ".", "text/plain");
    });
    server.Get(R"(/now/([\w-]+))", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.matches[1].str() + "!", "text/plain");
    });
    server.Post("/body", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content("worker:" + req.body, "text/plain");
    });
    server.set_loop_handler([](std::string_view) { return true; },
                            [this, park_deadline](LoopRequest& r) {
      const std::string& path = r.req.path;
      if (r.req.method == "POST" && path == "/body") {
        r.res.set_content("loop:" + std::string(r.body), "text/plain");
        return LoopAnswer::kAnswer;
      }
      if (path.starts_with("/now/")) {
        r.res.set_content(path.substr(5) + "!", "text/plain");
        return LoopAnswer::kAnswer;
      }
      if (!path.starts_with("/park/")) return LoopAnswer::kDecline;
      std::string name = path.substr(6);
      r.parking.deadline = std::chrono::steady_clock::now() + park_deadline;
      r.parking.on_abandon = [this, name] { note(abandoned_, name); };
      r.parking.on_deadline = [this, name] {
        note(expired_, name);
        return std::optional<std::chrono::steady_clock::time_point>();
      };
      std::lock_guard lock(mutex_);
      parked_.push_back(Parked{name, r.reply});
      changed_.notify_all();
      return LoopAnswer::kPark;
    });
    port = server.bind_and_listen("127.0.0.1", 0).value_or(0);
    server.start();
  }

  std::string request(const std::string& path) const {
    return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  }

  // The parked request `name`, once it is parked.
  std::optional<ParkedReply> parked(const std::string& name) {
    std::unique_lock lock(mutex_);
    std::optional<ParkedReply> found;
    changed_.wait_for(lock, 10s, [&] {
      for (const Parked& p : parked_) {
        if (p.name == name) found = p.reply;
      }
      return found.has_value();
    });
    return found;
  }
  bool abandoned(const std::string& name) { return noted(abandoned_, name); }
  bool expired(const std::string& name) { return noted(expired_, name); }

  LoopbackServer server;
  uint16_t port = 0;

 private:
  void note(std::vector<std::string>& list, const std::string& name) {
    std::lock_guard lock(mutex_);
    list.push_back(name);
    changed_.notify_all();
  }
  bool noted(std::vector<std::string>& list, const std::string& name) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return std::ranges::count(list, name) == 1; });
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Parked> parked_;
  std::vector<std::string> abandoned_;
  std::vector<std::string> expired_;
};

ReplyFiller text_reply(std::string text) {
  return [text](httplib::Response& res) { res.set_content(text, "text/plain"); };
}

// Requests sent together on one connection are answered in their order, whichever thread
// serves each: the accepting thread, a worker, or a later answer to a parked one (the requests
// behind it wait for it).
TEST(LoopServer, PipelinedRequestsAreAnsweredInOrderWhoeverServesThem) {
  ServerLimits limits;
  limits.workers = 2;
  LoopServer s(limits);
  RawConnection raw(s.port);
  raw.send(s.request("/now/a") + s.request("/park/b") + s.request("/now/c") +
           s.request("/echo/d") + s.request("/now/e"));
  std::string first = raw.read_until("a!", 10s);
  EXPECT_EQ(reply_bodies(first), (std::vector<std::string>{"a!"})) << first;
  std::optional<ParkedReply> b = s.parked("b");
  ASSERT_TRUE(b);
  std::this_thread::sleep_for(50ms);  // nothing behind the parked request is answered early
  ASSERT_TRUE((*b)(text_reply("b?")));
  std::string rest = raw.read_until("e!", 10s);
  EXPECT_EQ(reply_bodies(rest), (std::vector<std::string>{"b?", "c!", "d.", "e!"})) << rest;
  EXPECT_EQ(rest.find("Connection: close"), std::string::npos) << rest;
}

// The answer to a connection's last allowed request says that the connection closes, whoever
// serves it: a worker, the accepting thread, or a later answer to a parked request.
TEST(LoopServer, TheLastAllowedRequestIsAnsweredWithConnectionClose) {
  ServerLimits limits;
  limits.workers = 1;
  limits.max_requests_per_connection = 2;
  LoopServer s(limits);
  for (const char* last : {"/echo/b", "/now/b", "/park/b"}) {
    SCOPED_TRACE(last);
    RawConnection raw(s.port);
    raw.send(s.request("/now/a") + s.request(last) + s.request("/now/c"));
    if (std::string_view(last).starts_with("/park/")) {
      std::optional<ParkedReply> b = s.parked("b");
      ASSERT_TRUE(b);
      ASSERT_TRUE((*b)(text_reply("b.")));
    }
    bool closed = false;
    std::string got = raw.read_all(10s, &closed);
    ASSERT_EQ(reply_bodies(got).size(), 2u) << got;
    EXPECT_EQ(connection_fields(got.substr(0, got.find("HTTP/1.1", 1))), std::vector<std::string>{})
        << got;
    EXPECT_EQ(connection_fields(got), std::vector<std::string>{"close"}) << got;
    EXPECT_TRUE(closed);
  }
}

// A parked request given no answer goes to a worker after all, with what followed it.
TEST(LoopServer, ParkedRequestCanBeLeftToAWorker) {
  ServerLimits limits;
  limits.workers = 1;
  LoopServer s(limits);
  s.server.Get(R"(/park/([\w-]+))", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.matches[1].str() + "-worker", "text/plain");
  });
  RawConnection raw(s.port);
  raw.send(s.request("/park/a") + s.request("/now/b"));
  std::optional<ParkedReply> a = s.parked("a");
  ASSERT_TRUE(a);
  ASSERT_TRUE((*a)(nullptr));
  std::string got = raw.read_until("b!", 10s);
  EXPECT_EQ(reply_bodies(got), (std::vector<std::string>{"a-worker", "b!"})) << got;
}

// The accepting thread takes a body framed by Content-Length once it has all of it; a chunked
// one goes to a worker.
TEST(LoopServer, BodiesAreTakenWholeOrLeftToAWorker) {
  ServerLimits limits;
  limits.workers = 2;
  LoopServer s(limits);
  const std::string head = "POST /body HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(s.port) + "\r\n";
  struct Case {
    const char* what;
    std::string first;
    std::string later;
    std::string body;
  };
  const Case cases[] = {
      {"all at once", head + "Content-Length: 5\r\n\r\nhello", "", "loop:hello"},
      {"body later", head + "Content-Length: 5\r\n\r\nhe", "llo", "loop:hello"},
      {"chunked", head + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n", "0\r\n\r\n",
       "worker:hello"},
      {"over the loop's limit",
       head + "Content-Length: " + std::to_string(LoopbackServer::kLoopBodyLimit + 1) + "\r\n\r\n",
       std::string(LoopbackServer::kLoopBodyLimit + 1, 'x'),
       "worker:" + std::string(LoopbackServer::kLoopBodyLimit + 1, 'x')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RawConnection raw(s.port);
    raw.send(c.first);
    std::this_thread::sleep_for(50ms);
    raw.send(c.later);
    raw.send(s.request("/now/next"));
    std::string got = raw.read_until("next!", 10s);
    EXPECT_EQ(reply_bodies(got), (std::vector<std::string>{c.body, "next!"}));
  }
}

// A request that arrives behind a parked one waits in the socket until the parked one is
// answered, and the accepting thread sleeps meanwhile instead of being woken for it again and
// again.
TEST(LoopServer, ARequestArrivingBehindAParkedOneWaitsWithoutWakingTheLoop) {
  ServerLimits limits;
  limits.workers = 1;
  LoopServer s(limits);
  RawConnection raw(s.port);
  raw.send(s.request("/park/a"));
  std::optional<ParkedReply> a = s.parked("a");
  ASSERT_TRUE(a);
  raw.send(s.request("/now/b"));
  auto cpu_now = [] {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
  };
  const auto cpu_before = cpu_now();
  std::this_thread::sleep_for(400ms);
  EXPECT_LT(cpu_now() - cpu_before, 200ms) << "the accepting thread spun on the waiting request";
  ASSERT_TRUE((*a)(text_reply("a?")));
  std::string got = raw.read_until("b!", 10s);
  EXPECT_EQ(reply_bodies(got), (std::vector<std::string>{"a?", "b!"})) << got;
}

// A parked client that leaves is told of once, its late answer goes nowhere, and the loop
// serves on; so it does when a client leaves just as its answer is given (either may come
// first).
TEST(LoopServer, ParkedClientLeavingIsToldOnceAndItsLateAnswerIsDropped) {
  ServerLimits limits;
  limits.workers = 1;
  LoopServer s(limits);
  {
    RawConnection leaving(s.port);
    leaving.send(s.request("/park/gone") + s.request("/now/behind"));
    ASSERT_TRUE(s.parked("gone"));
  }
  EXPECT_TRUE(s.abandoned("gone"));
  EXPECT_FALSE((*s.parked("gone"))(text_reply("late")));

  {
    RawConnection racing(s.port);
    racing.send(s.request("/park/race"));
    ASSERT_TRUE(s.parked("race"));
    EXPECT_TRUE((*s.parked("race"))(text_reply("answered")));
  }
  RawConnection other(s.port);
  other.send(s.request("/now/still"));
  EXPECT_NE(other.read_until("still!", 10s).find("still!"), std::string::npos);
}

// An answer larger than the socket takes goes out as the client reads it, while the accepting
// thread serves other clients; a parked request past its deadline is told so and still gets
// the answer given afterwards.
TEST(LoopServer, LargeAnswersAndDeadlinesDontHoldUpTheLoop) {
  ServerLimits limits;
  limits.workers = 1;
  LoopServer s(limits, 300ms);
  RawConnection slow_reader(s.port);
  slow_reader.send(s.request("/park/big"));
  std::optional<ParkedReply> big = s.parked("big");
  ASSERT_TRUE(big);
  EXPECT_TRUE(s.expired("big"));
  const std::string body(16 << 20, 'b');
  ASSERT_TRUE((*big)(text_reply(body)));
  std::this_thread::sleep_for(100ms);
  for (int i = 0; i < 5; ++i) {
    RawConnection other(s.port);
    std::string name = "other-" + std::to_string(i);
    other.send(s.request("/now/" + name));
    EXPECT_NE(other.read_until(name + "!", 10s).find(name + "!"), std::string::npos);
  }
  slow_reader.send(s.request("/now/after"));
  std::string got = slow_reader.read_until("after!", 30s);
  EXPECT_EQ(reply_bodies(got), (std::vector<std::string>{body, "after!"}));
}

// stop() with parked connections returns, closes them and tells of each; answers after it go
// nowhere.
TEST(LoopServer, StopAbandonsParkedConnections) {
  ServerLimits limits;
  limits.workers = 1;
  LoopServer s(limits);
  std::vector<std::unique_ptr<RawConnection>> clients;
  for (const char* name : {"p1", "p2", "p3"}) {
    clients.push_back(std::make_unique<RawConnection>(s.port));
    clients.back()->send(s.request(std::string("/park/") + name));
    ASSERT_TRUE(s.parked(name));
  }
  s.server.stop();
  for (const char* name : {"p1", "p2", "p3"}) {
    EXPECT_TRUE(s.abandoned(name)) << name;
    EXPECT_FALSE((*s.parked(name))(text_reply("late"))) << name;
  }
  for (auto& client : clients) {
    bool closed = false;
    EXPECT_EQ(client->read_all(10s, &closed), "");
    EXPECT_TRUE(closed);
  }
}


// stop() lets a connection busy with its answer finish it, as a worker's does: an answer the
// accepting thread is still writing to a slow reader isn't cut off midway.
TEST(LoopServer, StopLetsAnAnswerBeingWrittenFinish) {
  ServerLimits limits;
  limits.workers = 1;
  LoopServer s(limits);
  RawConnection slow_reader(s.port);
  slow_reader.send(s.request("/park/big"));
  std::optional<ParkedReply> big = s.parked("big");
  ASSERT_TRUE(big);
  const std::string body(16 << 20, 'b');
  ASSERT_TRUE((*big)(text_reply(body)));
  // Part of the answer is out; the rest waits for the client to read.
  std::string got = slow_reader.read_until("HTTP/1.1 200 ", 10s);
  ASSERT_TRUE(got.starts_with("HTTP/1.1 200 ")) << got.substr(0, 200);
  std::thread stopper([&] { s.server.stop(); });
  bool closed = false;
  got += slow_reader.read_all(30s, &closed);
  stopper.join();
  std::vector<std::string> bodies = reply_bodies(got);
  ASSERT_EQ(bodies.size(), 1u) << "got " << got.size() << " bytes of " << body.size();
  EXPECT_TRUE(bodies[0] == body);
  EXPECT_TRUE(closed);
}

// The answers being written when stop() comes are finished together: a client that has
// stopped reading holds up neither the others' answers nor stop() for a time-out each.
TEST(LoopServer, StopFinishesAnswersBeingWrittenTogether) {
  ServerLimits limits;
  limits.workers = 1;
  limits.read_timeout = 60s;
  LoopServer s(limits);
  const std::string body(8 << 20, 'b');
  // Answers `client`'s request with `body`, of which the client then reads a first part.
  auto answer_in_part = [&](RawConnection& client, const std::string& name, std::string& got) {
    client.send(s.request("/park/" + name));
    std::optional<ParkedReply> parked = s.parked(name);
    ASSERT_TRUE(parked);
    ASSERT_TRUE((*parked)(text_reply(body)));
    got = client.read_until("HTTP/1.1 200 ", 10s);
    ASSERT_TRUE(got.starts_with("HTTP/1.1 200 ")) << got.substr(0, 200);
  };
  // Those that stop reading are served first, so that they come first as the answers are
  // finished.
  std::vector<std::unique_ptr<RawConnection>> stalled;
  for (int i = 0; i < 3; ++i) {
    stalled.push_back(std::make_unique<RawConnection>(s.port));
    std::string ignored;
    answer_in_part(*stalled.back(), "stalled-" + std::to_string(i), ignored);
  }
  RawConnection reader(s.port);
  std::string got;
  answer_in_part(reader, "reader", got);
  std::thread stopper([&] { s.server.stop(); });
  bool closed = false;
  got += reader.read_all(30s, &closed);
  for (auto& client : stalled) client->close();  // stop() may end now
  stopper.join();
  std::vector<std::string> bodies = reply_bodies(got);
  ASSERT_EQ(bodies.size(), 1u) << "got " << got.size() << " bytes of " << body.size();
  EXPECT_TRUE(bodies[0] == body);
  EXPECT_TRUE(closed);
}

// After a parked request's answer, the request behind it may go to a worker. From then on the
// connection is that worker's alone, however the client ends its side while the worker serves:
// a half-close (it has sent all it means to) leaves the worker's answer on its way to the
// client; a reset must not let the accepting thread close the connection under the worker,
// whose answer would then go to whichever client gets the same descriptor next.
TEST(LoopServer, AConnectionHandedToAWorkerAfterAParkedAnswerIsTheWorkersAlone) {
  for (bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "half-close");
    ServerLimits limits;
    limits.workers = 2;
    LoopbackServer server(limits);
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<ParkedReply> parked;
    bool serving = false;
    bool release = false;
    server.Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
      std::unique_lock lock(mutex);
      serving = true;
      changed.notify_all();
      changed.wait_for(lock, 10s, [&] { return release; });
      res.set_content("slow.", "text/plain");
    });
    server.Get("/quick", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("quick.", "text/plain");
    });
    server.set_loop_handler([](std::string_view) { return true; }, [&](LoopRequest& r) {
      if (r.req.path != "/park/a") return LoopAnswer::kDecline;
      r.parking.deadline = std::chrono::steady_clock::now() + 20s;
      std::lock_guard lock(mutex);
      parked = r.reply;
      changed.notify_all();
      return LoopAnswer::kPark;
    });
    uint16_t port = server.bind_and_listen("127.0.0.1", 0).value_or(0);
    ASSERT_NE(port, 0);
    server.start();

    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
    const std::string requests =
        "GET /park/a HTTP/1.1\r\n" + host + "GET /slow HTTP/1.1\r\n" + host;
    ASSERT_EQ(::send(fd, requests.data(), requests.size(), MSG_NOSIGNAL),
              ssize_t(requests.size()));
    {
      std::unique_lock lock(mutex);
      ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return parked.has_value(); }));
    }
    ASSERT_TRUE((*parked)(text_reply("a?")));
    {
      std::unique_lock lock(mutex);
      ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return serving; }));
    }
    std::optional<RawConnection> next;
    if (reset) {
      linger hard{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
      ::close(fd);
      std::this_thread::sleep_for(300ms);  // time for the accepting thread to see the reset
      // A new client, likely on the descriptor the reset one had.
      next.emplace(port);
    } else {
      ::shutdown(fd, SHUT_WR);
      std::this_thread::sleep_for(300ms);  // time for the accepting thread to see the half-close
    }
    {
      std::lock_guard lock(mutex);
      release = true;
      changed.notify_all();
    }
    if (reset) {
      std::this_thread::sleep_for(300ms);  // the worker's answer, had it somewhere to go
      next->send("GET /quick HTTP/1.1\r\n" + host);
      std::string got = next->read_until("quick.", 10s);
      EXPECT_EQ(reply_bodies(got), std::vector<std::string>{"quick."}) << got;
    } else {
      std::string got;
      char buffer[4096];
      timeval timeout{10, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
      while (true) {
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        got.append(buffer, size_t(n));
      }
      ::close(fd);
      EXPECT_EQ(reply_bodies(got), (std::vector<std::string>{"a?", "slow."})) << got;
    }
    server.stop();
  }
}

// The time allowed for a head covers the head alone: a body that follows it within the read
// time-out is taken, whether the accepting thread or a worker waits for it.
TEST(LoopServer, TheHeadTimeOutDoesntCutABodyThatComesInTime) {
  ServerLimits limits;
  limits.workers = 2;
  limits.head_timeout = 300ms;
  limits.read_timeout = 10s;
  LoopServer s(limits);
  RawConnection raw(s.port);
  raw.send("POST /body HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(s.port) +
           "\r\nContent-Length: 5\r\n\r\nhe");
  std::this_thread::sleep_for(900ms);
  raw.send("llo");
  std::string got = raw.read_until("hello", 10s);
  std::vector<std::string> bodies = reply_bodies(got);
  ASSERT_EQ(bodies.size(), 1u) << got;
  EXPECT_TRUE(bodies[0] == "loop:hello" || bodies[0] == "worker:hello") << got;
}

// A body gets one read time-out to come, counted from the last bytes of it: a stalled one is
// refused once that has passed, whether the accepting thread waited for it all along or a
// worker took over its wait, and one that keeps coming is taken however long it takes.
TEST(LoopServer, ABodyWaitsOneReadTimeOutForItsNextBytes) {
  ServerLimits limits;
  limits.workers = 2;
  limits.read_timeout = 3s;
  LoopServer s(limits);
  const std::string head = "POST /body HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(s.port) +
                           "\r\nContent-Length: 8\r\n\r\n";
  {
    RawConnection stalled(s.port);
    auto started = std::chrono::steady_clock::now();
    stalled.send(head + "ab");
    bool closed = false;
    std::string got = stalled.read_all(20s, &closed);
    auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_TRUE(closed);
    EXPECT_EQ(got.find("loop:"), std::string::npos) << got;
    EXPECT_EQ(got.find("worker:"), std::string::npos) << got;
    // Twice the read time-out is what a second, fresh wait would make it.
    EXPECT_LT(waited, 4500ms) << got;
  }
  RawConnection trickling(s.port);
  trickling.send(head + "ab");
  for (const char* piece : {"cd", "ef", "gh"}) {
    std::this_thread::sleep_for(1200ms);
    trickling.send(piece);
  }
  std::string got = trickling.read_until("abcdefgh", 10s);
  std::vector<std::string> bodies = reply_bodies(got);
  ASSERT_EQ(bodies.size(), 1u) << got;
  EXPECT_TRUE(bodies[0] == "loop:abcdefgh" || bodies[0] == "worker:abcdefgh") << got;
}

}  // namespace
}  // namespace keplux::devgw
