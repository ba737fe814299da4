/*
 * Tests fetch_app_details against a scripted loopback server. They check the request line and
 * bearer header it sends, and the exact message each variant gives for refused statuses, invalid
 * or trailing JSON, very deep nesting, oversized bodies and large error pages. They also check
 * that a record whose control URL fails the trust check causes no connection at all. Each test
 * clears the proxy variables first.
 */
#include "app_details.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/files.h"
#include "support/stored_apps.h"
#include "support/scripted_server.h"

namespace keplux {
namespace {

using test::http_reply;
using test::ScriptedServer;

// A minimal valid details reply for the app the loopback record names; its null expiresAt becomes
// nullopt in the summary.
std::string details_body() {
  return nlohmann::json{{"appId", "abcdefghij23"},
                        {"schema", "keplux.app11.v1"},
                        {"state", "active"},
                        {"canonicalUrl", "https://abcdefghij23.keplux.app/"},
                        {"expiresAt", nullptr}}
      .dump();
}

TEST(FetchAppDetails, SendsTheKeyToTheControlUrlAndReadsTheSummary) {
  test::ScopedEnv env;
  env.clear_proxies();
  ScriptedServer server(http_reply(200, details_body()));
  StoredApp app = test::loopback_app(server.port());
  auto summary = fetch_app_details(app, DetailsVariant::kInfo);
  ASSERT_TRUE(summary) << summary.error();
  EXPECT_EQ(*summary, (AppSummary{"abcdefghij23", "https://abcdefghij23.keplux.app/", "active",
                                  std::nullopt}));
  ASSERT_EQ(server.requests().size(), 1u);
  const std::string request = server.requests()[0];
  // The loopback record's control URL uses the development host path, so the request line carries
  // /_keplux-dev/host/.../api/app11.
  EXPECT_THAT(request, ::testing::StartsWith(
                           "GET /_keplux-dev/host/abcdefghij23.keplux.app/api/app11 HTTP/1.1\r\n"));
  EXPECT_THAT(request, ::testing::HasSubstr("\r\nAuthorization: Bearer " + test::kTestKey + "\r\n"));
}

TEST(FetchAppDetails, WordsFailuresForEachCaller) {
  test::ScopedEnv env;
  env.clear_proxies();
  struct Case {
    DetailsVariant variant;
    std::string reply;
    std::string message;  // empty: accepted
  };
  // The cases show that NUL plus more data after valid JSON is refused, that 32768 nested arrays
  // give a JSON error instead of a crash, and that 65537 spaces are refused for size rather than
  // as invalid JSON.
  const Case cases[] = {
      {DetailsVariant::kInfo, http_reply(404, "{}"),
       "App info returned HTTP 404; the saved record was not changed"},
      {DetailsVariant::kInfo, http_reply(203, details_body()), ""},
      {DetailsVariant::kInfo, http_reply(200, "<html>"), "The app response wasn't valid JSON"},
      {DetailsVariant::kLive, http_reply(500, ""), "Live details returned HTTP 500"},
      {DetailsVariant::kLive, http_reply(200, "nope"), "Live app details were not valid JSON"},
      {DetailsVariant::kInspect, http_reply(204, ""),
       "Couldn't inspect the selected app (HTTP 204); no replacement was created"},
      {DetailsVariant::kInspect, http_reply(200, "["), "Invalid app info JSON"},
      {DetailsVariant::kInspect, http_reply(200, details_body()), ""},
      {DetailsVariant::kInfo, http_reply(200, details_body() + std::string("\0{}", 3)),
       "The app response wasn't valid JSON"},
      {DetailsVariant::kLive, http_reply(200, std::string(32768, '[') + std::string(32768, ']')),
       "Live app details were not valid JSON"},
      {DetailsVariant::kInfo, http_reply(200, std::string(65537, ' ')),
       "The API response was larger than expected"},
      // The status is judged before the body: a huge error page still reports its status.
      {DetailsVariant::kInfo, http_reply(502, std::string(70000, 'x')),
       "App info returned HTTP 502; the saved record was not changed"},
  };
  // One shared client for the inspect cases, which use the caller's client; info and live build
  // their own.
  auto client = build_client(std::chrono::seconds(10));
  ASSERT_TRUE(client);
  for (const Case& c : cases) {
    ScriptedServer server(c.reply);
    StoredApp app = test::loopback_app(server.port());
    auto summary = c.variant == DetailsVariant::kInspect
                       ? fetch_app_details(app, c.variant, &*client)
                       : fetch_app_details(app, c.variant);
    // An empty message means the reply must be accepted, for example a 203 for info or a valid 200
    // for inspect.
    if (c.message.empty()) {
      EXPECT_TRUE(summary) << summary.error();
    } else {
      ASSERT_FALSE(summary) << c.message;
      EXPECT_EQ(summary.error(), c.message);
    }
  }
}

TEST(FetchAppDetails, AnUntrustedRecordSendsNothing) {
  test::ScopedEnv env;
  env.clear_proxies();
  ScriptedServer server(http_reply(200, details_body()));
  StoredApp app = test::loopback_app(server.port());
  // A control URL under the gateway instead fails check_saved_app, which runs before any client is
  // built, so the server sees zero connections.
  app.control = test::gateway_url(server.port()) + "api/app11";
  auto summary = fetch_app_details(app, DetailsVariant::kInfo);
  ASSERT_FALSE(summary);
  EXPECT_EQ(summary.error(), "Refusing to send the saved key to an untrusted control URL");
  EXPECT_EQ(server.connections(), 0);
}

}  // namespace
}  // namespace keplux
