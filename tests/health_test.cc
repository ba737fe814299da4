// End-to-end: `keplux health` as a user runs it, against scripted gateways.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include "support/ports.h"
#include "support/run_program.h"
#include "support/scripted_server.h"

namespace keplux {
namespace {

using ::testing::MatchesRegex;
using test::http_reply;
using test::RunResult;
using test::ScriptedServer;
using test::unused_port;

// Body of a healthy gateway reply; both passing cases and the proxy test serve it with status 200.
const std::string kGatewayReply =
    http_reply(200, R"({"gateway":true,"schemaVersion":"keplux.gateway-api.v1"})");

// Builds a loopback origin on a port from unused_port; the tests use it as an address where
// connecting can only fail.
std::string refused_origin() { return "http://127.0.0.1:" + std::to_string(unused_port()); }

// Returns true only when all five directories under root are empty; std::filesystem::is_empty
// throws on a missing directory, so the test home must already contain all five.
bool tree_is_empty(const std::filesystem::path& root) {
  for (const auto& dir : {"home", "data", "state", "config", "cache"}) {
    if (!std::filesystem::is_empty(root / dir)) return false;
  }
  return true;
}

std::string escaped(std::string text) {
  std::string out;
  for (char c : text) {
    if (std::string_view("\\.^$|()[]{}*+?").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

TEST(HealthCommand, PrintsTheOutcomeInBothFormats) {
  ScriptedServer gateway(kGatewayReply);
  ScriptedServer unavailable(http_reply(503, "down"));
  const std::string ok_url = escaped(gateway.url("api/"));
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out_pattern;  // POSIX extended regular expression
    std::string err;
  };
  // The spellings "healthz" and "healtz" run the same check as "health", and --json may come
  // before or after --base-url. A failure in human form goes to stderr with stdout empty, while a
  // failure in JSON goes to stdout with stderr empty.
  const Case cases[] = {
      {{"health", "--base-url", gateway.url()}, 0,
       "Keplux is within reach\\. \\([0-9]+ ms\\)\nPublic API responding at " + ok_url + "\n", ""},
      {{"healthz", "--json", "--base-url", gateway.url()}, 0,
       R"(\{"check":"public-api","elapsedMs":[0-9]+,"message":"Keplux is within reach\.","ok":true,)"
       R"("url":")" + ok_url + "\"\\}\n",
       ""},
      {{"health", "--base-url", unavailable.url()}, 1, "",
       "Keplux check: The public API returned HTTP 503.\nChecked " + unavailable.url("api/") +
           "\n"},
      {{"healtz", "--base-url", refused_origin(), "--json"}, 1,
       R"(\{"check":"public-api","elapsedMs":[0-9]+,"message":"Couldn't connect to the public API; )"
       R"(check the address, connection, and TLS trust","ok":false,"url":"http://127\.0\.0\.1:[0-9]+/api/"\}
)",
       ""},
  };
  for (const Case& c : cases) {
    // Traces the command word and the last argument so a failing case can be told apart.
    SCOPED_TRACE(c.args[0] + " " + c.args.back());
    // A fresh home for each case, so tree_is_empty sees only what that one run created.
    test::TestHome home;
    RunResult run = test::run_keplux(c.args, home.env(), {.timeout = std::chrono::seconds(30)});
    EXPECT_EQ(run.status, c.status);
    // MatchesRegex must match the whole output, so an empty pattern requires stdout to be empty.
    EXPECT_THAT(run.out, MatchesRegex(c.out_pattern));
    EXPECT_EQ(run.err, c.err);
    // A read-only check: nothing was created anywhere in the user's tree.
    EXPECT_TRUE(tree_is_empty(home.root()));
  }
}

TEST(HealthCommand, HonoursUpperCaseHttpProxyAndNoProxy) {
  ScriptedServer gateway(kGatewayReply);
  test::TestHome home;
  // A proxy that isn't there: going through it can only fail to connect.
  auto env = home.env();
  // Only the upper-case variable is set, so this shows that the upper-case spelling is read.
  env.push_back("HTTP_PROXY=" + refused_origin());
  RunResult through = test::run_keplux({"health", "--base-url", gateway.url()}, env);
  EXPECT_EQ(through.status, 1);
  EXPECT_THAT(through.err, ::testing::StartsWith("Keplux check: Couldn't connect to the public API"));
  // No connection reached the gateway, which proves the request went to the dead proxy instead of
  // going direct.
  EXPECT_EQ(gateway.connections(), 0);

  // NO_PROXY is added next to HTTP_PROXY; listing the exact host makes the run connect directly,
  // so the gateway's count rises to one.
  env.push_back("NO_PROXY=127.0.0.1");
  RunResult bypassed = test::run_keplux({"health", "--base-url", gateway.url()}, env);
  EXPECT_EQ(bypassed.status, 0) << bypassed.err;
  EXPECT_EQ(gateway.connections(), 1);
}

}  // namespace
}  // namespace keplux
