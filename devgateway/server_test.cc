// The server underneath the gateway, tried the way a hostile or careless client would: framing
// that two readers could take differently, Host names that aren't this gateway's, heads that
// never end or never stop growing, and many slow connections at once.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "connection.h"
#include "request_head.h"
#include "support/gateway_harness.h"

namespace keplux::devgw {
namespace {

using nlohmann::json;
using test::GatewayHarness;
using test::RawConnection;

// Sends `request` on a new connection; the reply, and whether the gateway then closed.
std::string exchange(GatewayHarness& h, const std::string& request, bool* closed) {
  RawConnection raw(h.port());
  raw.send(request);
  return raw.read_all(std::chrono::seconds(10), closed);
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

}  // namespace
}  // namespace keplux::devgw
