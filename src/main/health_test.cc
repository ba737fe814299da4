/*
 * Tests the health check against a scripted local HTTP server, and tests its rendering in both
 * output formats. Each check test clears proxy variables through ScopedEnv so requests go straight
 * to the loopback server. JudgesTheReply sends one canned raw reply per case and compares the
 * exact message, which also fixes ok, the checked URL and a non-negative elapsed time. The other
 * tests pin the request bytes, the time-out and refused-connection messages, and the exact text
 * each format prints.
 */
#include "main/health.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/unique_fd.h"
#include "support/scoped_env.h"
#include "support/scripted_server.h"

namespace keplux {
namespace {

using ::testing::HasSubstr;
using test::http_reply;
using test::Reply;
using test::ScriptedServer;

// Records a test failure naming the URL when it doesn't parse.
BaseUrl base_of(const std::string& url) {
  auto base = parse_base_url(url);
  EXPECT_TRUE(base.has_value()) << url;
  return *base;
}

TEST(CheckHealth, JudgesTheReply) {
  test::ScopedEnv env;
  env.clear_proxies();
  const std::string good = R"({"gateway":true,"schemaVersion":"keplux.gateway-api.v1"})";
  struct Case {
    std::string reply;
    std::string message;
  };
  const std::string not_gateway = "The reply wasn't a Keplux gateway response";
  // The 65536-byte padded body still passes while the 65537-byte one is refused as too large, so
  // the pair brackets the body limit. The 503 case with a 100000-byte body shows the status is
  // judged first. A NUL followed by junk after a valid document, and brackets nested 32768 deep,
  // must both give the invalid-JSON message.
  const Case cases[] = {
      {http_reply(200, good), "Keplux is within reach."},
      // Any text after the prefix passes; extra members are ignored; any 2xx will do.
      {http_reply(200, R"({"extra":[1],"schemaVersion":"keplux.gateway-api.","gateway":true})"),
       "Keplux is within reach."},
      {http_reply(203, good), "Keplux is within reach."},
      {http_reply(200, std::string(65536 - good.size(), ' ') + good), "Keplux is within reach."},
      {http_reply(200, R"({"gateway":"true","schemaVersion":"keplux.gateway-api.v1"})"),
       not_gateway},
      {http_reply(200, R"({"gateway":1,"schemaVersion":"keplux.gateway-api.v1"})"), not_gateway},
      {http_reply(200, R"({"gateway":false,"schemaVersion":"keplux.gateway-api.v1"})"),
       not_gateway},
      {http_reply(200, R"({"gateway":true})"), not_gateway},
      {http_reply(200, R"({"gateway":true,"schemaVersion":"keplux.gateway-api"})"), not_gateway},
      {http_reply(200, R"({"gateway":true,"schemaVersion":1})"), not_gateway},
      {http_reply(200, R"({"gateway":true,"schemaVersion":"Keplux.gateway-api.v1"})"),
       not_gateway},
      {http_reply(200, "[" + good + "]"), not_gateway},
      {http_reply(200, "null"), not_gateway},
      {"HTTP/1.1 204 No Content\r\n\r\n", "The public API didn't return valid JSON"},
      {http_reply(200, good + ","), "The public API didn't return valid JSON"},
      {http_reply(200, "<html>"), "The public API didn't return valid JSON"},
      {http_reply(200, good + std::string("\0junk", 5)), "The public API didn't return valid JSON"},
      {http_reply(200, std::string(32768, '[') + std::string(32768, ']')),
       "The public API didn't return valid JSON"},
      // Redirects fail as statuses; the status is judged before the body's size.
      {http_reply(301, "", "Location: https://elsewhere.test/api/\r\n"),
       "The public API returned HTTP 301"},
      {http_reply(503, std::string(100000, 'x')), "The public API returned HTTP 503"},
      {http_reply(200, std::string(65537, ' ')), "The API response was larger than expected"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"gateway\"",
       "Couldn't finish reading the API response"},
      {"garbage\r\n\r\n", "Couldn't complete the public API request"},
  };
  // A fresh server per case means each reply is the only one the check can see. The trace shows
  // the first 60 characters of the failing reply.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply.substr(0, 60));
    ScriptedServer server(c.reply);
    HealthOutcome outcome = check_health(base_of(server.url()), std::chrono::seconds(5));
    EXPECT_EQ(outcome.message, c.message);
    // Only the success sentence counts as a pass, so ok is derived from the expected message.
    EXPECT_EQ(outcome.ok, c.message == "Keplux is within reach.");
    EXPECT_EQ(outcome.url, server.url("api/"));
    EXPECT_GE(outcome.elapsed_ms, 0);
  }
}

TEST(CheckHealth, SendsAPlainGetOfTheApiRoot) {
  test::ScopedEnv env;
  env.clear_proxies();
  ScriptedServer server(http_reply(200, "{}"));
  check_health(base_of(server.url()));
  // One plain request per check. The header assertions below fix its method, path and headers.
  ASSERT_EQ(server.requests().size(), 1u);
  const std::string request = server.requests()[0];
  // The check targets api/ under the base URL. It sends Accept, Cache-Control and User-Agent
  // headers and nothing after the blank line that ends the header block.
  EXPECT_THAT(request, ::testing::StartsWith("GET /api/ HTTP/1.1\r\n"));
  EXPECT_THAT(request, HasSubstr("\r\nAccept: application/json\r\n"));
  EXPECT_THAT(request, HasSubstr("\r\nCache-Control: no-cache, no-store\r\n"));
  EXPECT_THAT(request, HasSubstr("\r\nUser-Agent: keplux-cli/0.1.0\r\n"));
  EXPECT_THAT(request, ::testing::EndsWith("\r\n\r\n"));  // no body
}

TEST(CheckHealth, ReportsUnreachableGateways) {
  test::ScopedEnv env;
  env.clear_proxies();
  // The socket stays bound without listening, so connections to its port are refused and no
  // other test running in parallel can take the port in the meantime.
  const UniqueFd bound(socket(AF_INET, SOCK_STREAM, 0));
  const int fd = bound.get();
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // sin_port is left at zero, so the system picks a free loopback port. getsockname then writes
  // the chosen port back into addr for the URL below.
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string refused = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  // The server is scripted to stay silent, so the check can only end by its 500 ms time-out.
  ScriptedServer silent(ScriptedServer::silent());
  HealthOutcome timed_out = check_health(base_of(silent.url()), std::chrono::milliseconds(500));
  EXPECT_EQ(timed_out.message, "The public API didn't respond in time");
  EXPECT_FALSE(timed_out.ok);
  // The time-out is part of the elapsed time. libcurl's timers work in whole milliseconds and
  // may fire a fraction early, and the elapsed time is truncated to milliseconds.
  EXPECT_GE(timed_out.elapsed_ms, 498);

  // Uses the default time-out. The refused port gives the connection message, and the URL still
  // records where the check went.
  HealthOutcome unreachable = check_health(base_of(refused));
  EXPECT_EQ(unreachable.message,
            "Couldn't connect to the public API; check the address, connection, and TLS trust");
  EXPECT_EQ(unreachable.url, refused + "/api/");
}

// Renders fixed outcomes, so each format's exact bytes can be compared without any network.
TEST(RenderHealth, PrintsEachFormatExactly) {
  const HealthOutcome pass{true, "Keplux is within reach.", "https://gateway.keplux.dev/api/", 42};
  const HealthOutcome failure{false, "The public API returned HTTP 503",
                              "http://127.0.0.1:8080/api/", 7};
  struct Case {
    HealthOutcome outcome;
    bool json;
    std::string out;
    std::string err;
  };
  // In text mode a pass goes to standard output with the elapsed time, and a failure goes to
  // standard error with a period added after the message. JSON keeps the key order check,
  // elapsedMs, message, ok, url.
  const Case cases[] = {
      {pass, false,
       "Keplux is within reach. (42 ms)\nPublic API responding at "
       "https://gateway.keplux.dev/api/\n",
       ""},
      {failure, false, "",
       "Keplux check: The public API returned HTTP 503.\nChecked http://127.0.0.1:8080/api/\n"},
      {pass, true,
       R"({"check":"public-api","elapsedMs":42,"message":"Keplux is within reach.","ok":true,)"
       R"("url":"https://gateway.keplux.dev/api/"})"
       "\n",
       ""},
      // JSON goes to standard output for failures too.
      {failure, true,
       R"({"check":"public-api","elapsedMs":7,"message":"The public API returned HTTP 503",)"
       R"("ok":false,"url":"http://127.0.0.1:8080/api/"})"
       "\n",
       ""},
  };
  for (const Case& c : cases) {
    HealthReport report = render_health(c.outcome, c.json);
    EXPECT_EQ(report.out, c.out);
    EXPECT_EQ(report.err, c.err);
  }
}

}  // namespace
}  // namespace keplux
