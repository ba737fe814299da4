#include "origin/loopback_http.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "support/ports.h"
#include "support/scripted_server.h"

namespace keplux {
namespace {

using namespace std::chrono_literals;
using State = ResponseParser::State;
using End = LoopbackResult::End;

TEST(LoopbackRequestHead, WritesTheHeadOrRefuses) {
  struct Case {
    std::string name;
    LoopbackRequest request;
    std::string expected;  // empty: refused
  } cases[] = {
      {"plain GET",
       {"127.0.0.1", 8080, "GET", "/a?b=1", {{"Cookie", "c=1"}, {"X-Empty", ""}}, ""},
       "GET /a?b=1 HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nCookie: c=1\r\nX-Empty:\r\n"
       "User-Agent: keplux-cli/0.1.0\r\nAccept: application/json\r\n"
       "Cache-Control: no-cache, no-store\r\n\r\n"},
      {"defaults replaced, port 80, IPv6",
       {"[::1]", 80, "DELETE", "/", {{"accept", "*/*"}, {"User-Agent", "ua"}}, "x"},
       "DELETE / HTTP/1.1\r\nHost: [::1]\r\naccept: */*\r\nUser-Agent: ua\r\n"
       "Cache-Control: no-cache, no-store\r\nContent-Length: 1\r\n\r\n"},
      {"empty POST still has a length",
       {"127.0.0.1", 1, "POST", "/", {}, ""},
       "POST / HTTP/1.1\r\nHost: 127.0.0.1:1\r\nUser-Agent: keplux-cli/0.1.0\r\n"
       "Accept: application/json\r\nCache-Control: no-cache, no-store\r\nContent-Length: 0\r\n\r\n"},
      {"line break in a value", {"127.0.0.1", 1, "GET", "/", {{"X", "a\r\nY: b"}}, ""}, ""},
      {"bad header name", {"127.0.0.1", 1, "GET", "/", {{"X Y", "1"}}, ""}, ""},
      {"own length", {"127.0.0.1", 1, "POST", "/", {{"content-length", "1"}}, "x"}, ""},
      {"own coding", {"127.0.0.1", 1, "POST", "/", {{"Transfer-Encoding", "chunked"}}, ""}, ""},
      {"HEAD with a body", {"127.0.0.1", 1, "HEAD", "/", {}, "x"}, ""},
      {"space in the target", {"127.0.0.1", 1, "GET", "/a b", {}, ""}, ""},
      {"bad method", {"127.0.0.1", 1, "G T", "/", {}, ""}, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(loopback_request_head(c.request), c.expected) << c.name;
  }
}

// ---- Exchanges with a scripted service ----

LoopbackRequest request_to(const test::ScriptedServer& server, std::string method = "GET",
                           std::string body = "") {
  return LoopbackRequest{"127.0.0.1", static_cast<std::uint16_t>(server.port()),
                         std::move(method), "/", {}, std::move(body)};
}

struct Got {
  End end;
  int status;
  std::string body;
};

Got run(LoopbackConnections& connections, const LoopbackRequest& request) {
  std::string body;
  ResponseSink sink;
  sink.on_body = [&](std::string_view b) {
    body.append(b);
    return true;
  };
  LoopbackResult result = connections.exchange(request, sink);
  return Got{result.end, result.head.status, body};
}

const test::Reply kKeptOk{test::http_reply(200, "ok"), test::Reply::Then::kKeepOpen};

TEST(LoopbackConnections, KeepsAConnectionForTheNextRead) {
  test::ScriptedServer server([](const std::string& request) -> test::Reply {
    if (!request.starts_with("HEAD ")) return kKeptOk;
    return {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n", test::Reply::Then::kKeepOpen};
  });
  LoopbackConnections connections;
  for (const char* method : {"GET", "HEAD", "OPTIONS", "GET"}) {
    Got got = run(connections, request_to(server, method));
    EXPECT_EQ(got.end, End::kComplete) << method;
    EXPECT_EQ(got.status, 200) << method;
  }
  EXPECT_EQ(server.connections(), 1);
  EXPECT_EQ(connections.kept(), 1u);
}

TEST(LoopbackConnections, AChangeAlwaysGetsANewConnection) {
  test::ScriptedServer server(kKeptOk);
  LoopbackConnections connections;
  EXPECT_EQ(run(connections, request_to(server)).end, End::kComplete);
  for (const char* method : {"POST", "PUT", "PATCH", "DELETE"}) {
    EXPECT_EQ(run(connections, request_to(server, method, "x")).end, End::kComplete) << method;
  }
  EXPECT_EQ(server.connections(), 5);
  // The last change's connection is kept (one per service) and carries the next read.
  EXPECT_EQ(connections.kept(), 1u);
  EXPECT_EQ(run(connections, request_to(server)).body, "ok");
  EXPECT_EQ(server.connections(), 5);
}

TEST(LoopbackConnections, NoReuseUnlessTheAnswerLeftTheConnectionClean) {
  struct Case {
    std::string name;
    std::string reply;
    test::Reply::Then then;
    std::string first_method = "GET";
  } cases[] = {
      {"connection close", test::http_reply(200, "ok", "Connection: close\r\n"),
       test::Reply::Then::kKeepOpen},
      {"body to the close", "HTTP/1.1 200 OK\r\n\r\nok", test::Reply::Then::kClose},
      {"HTTP/1.0", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok", test::Reply::Then::kKeepOpen},
      // The stray body would otherwise be read as the next answer.
      {"HEAD answered with a body", test::http_reply(200, "ok"), test::Reply::Then::kKeepOpen,
       "HEAD"},
  };
  for (const Case& c : cases) {
    test::ScriptedServer server(test::Reply{c.reply, c.then});
    LoopbackConnections connections;
    EXPECT_EQ(run(connections, request_to(server, c.first_method)).end, End::kComplete) << c.name;
    EXPECT_EQ(run(connections, request_to(server)).body, "ok") << c.name;
    EXPECT_EQ(server.connections(), 2) << c.name;
  }
}

TEST(LoopbackConnections, AServiceClosingAKeptConnection) {
  // Closed after each answer, which doesn't say so: whether the close is seen before the
  // request goes out or only when the request gets no answer, each read is answered once.
  {
    test::ScriptedServer server(test::http_reply(200, "ok"));
    LoopbackConnections connections;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(run(connections, request_to(server)).body, "ok");
    EXPECT_EQ(server.connections(), 3);
    EXPECT_EQ(server.requests().size(), 3u);
  }
  // Closed as the request arrives, without an answer: a read is sent again on a new connection.
  {
    std::atomic<int> seen = 0;
    test::ScriptedServer server([&](const std::string&) -> test::Reply {
      return ++seen == 2 ? test::Reply{"", test::Reply::Then::kClose} : kKeptOk;
    });
    LoopbackConnections connections;
    EXPECT_EQ(run(connections, request_to(server)).body, "ok");
    Got again = run(connections, request_to(server));
    EXPECT_EQ(again.end, End::kComplete);
    EXPECT_EQ(again.body, "ok");
    EXPECT_EQ(server.requests().size(), 3u);
    EXPECT_EQ(server.connections(), 2);
  }
}

TEST(LoopbackConnections, AChangeIsSentOnce) {
  // A change that meets a service closing without an answer is not sent again.
  test::ScriptedServer server(test::Reply{"", test::Reply::Then::kClose});
  LoopbackConnections connections;
  EXPECT_EQ(run(connections, request_to(server, "POST", "once")).end, End::kUnavailable);
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.connections(), 1);
}

TEST(LoopbackConnections, FailuresAndTimeOuts) {
  test::ScriptedServer silent(test::ScriptedServer::silent());
  test::ScriptedServer head_only(
      test::Reply{"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", test::Reply::Then::kStall});
  test::ScriptedServer cut_short("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc");
  test::ScriptedServer hostile("HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n");
  std::string many_lines;
  for (int i = 0; i < 200; ++i) many_lines += "X-A: v\r\n";
  test::ScriptedServer huge_head("HTTP/1.1 200 OK\r\n" + many_lines + "\r\n");
  LoopbackRequest refused{"127.0.0.1", static_cast<std::uint16_t>(test::unused_port()), "GET",
                          "/", {}, ""};
  LoopbackRequest elsewhere{"192.0.2.1", 80, "GET", "/", {}, ""};
  LoopbackRequest named{"localhost", static_cast<std::uint16_t>(silent.port()), "GET", "/", {}, ""};
  struct Case {
    std::string name;
    LoopbackRequest request;
    End end;
  } cases[] = {
      {"nothing listening", refused, End::kUnavailable},
      {"not a loopback address", elsewhere, End::kUnavailable},
      {"not an address", named, End::kUnavailable},
      {"no answer in time", request_to(silent), End::kUnavailable},
      {"body stalls", request_to(head_only), End::kIncomplete},
      {"body cut short", request_to(cut_short), End::kIncomplete},
      {"hostile head", request_to(hostile), End::kUnavailable},
      {"head over the bounds", request_to(huge_head), End::kHeadTooLarge},
  };
  LoopbackConnections connections(500ms);
  for (const Case& c : cases) {
    EXPECT_EQ(run(connections, c.request).end, c.end) << c.name;
  }
  EXPECT_EQ(connections.kept(), 0u);
}

}  // namespace
}  // namespace keplux
