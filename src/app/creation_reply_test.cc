/*
 * Tests app_from_creation_reply with a production-shaped reply and a loopback-shaped one that adds
 * appHost and localDevUrl. The first test shows the records built for the default gateway and for
 * a loopback gateway. The second applies each table change to the right base reply and expects the
 * exact refusal for its gateway.
 */
#include "creation_reply.h"

#include <gtest/gtest.h>

#include <functional>

namespace keplux {
namespace {

using nlohmann::json;

// The key must pass check_saved_app, because the unchanged replies are expected to build.
const std::string kKey = "kpx01.abcdefghij23.0123456789012345678901234567890123456789012";

json production_reply() {
  return {{"appId", "abcdefghij23"},
          {"canonicalUrl", "https://abcdefghij23.keplux.app/"},
          {"control", "https://abcdefghij23.keplux.app/api/app11"},
          {"managementKey", kKey},
          {"schema", "keplux.app11.v1"},
          {"state", "active"},
          {"expiresAt", "2030-01-01T00:00:00Z"}};
}

json loopback_reply() {
  json reply = production_reply();
  // appHost equals the canonical host and localDevUrl is its development prefix; local_control_url
  // needs both.
  reply["appHost"] = "abcdefghij23.keplux.app";
  reply["localDevUrl"] = "/_keplux-dev/host/abcdefghij23.keplux.app/";
  return reply;
}

TEST(AppFromCreationReply, BuildsProductionAndLoopbackRecords) {
  auto production = app_from_creation_reply(production_reply(), default_base_url());
  ASSERT_TRUE(production) << production.error();
  EXPECT_EQ(*production, (StoredApp{"abcdefghij23", "https://gateway.keplux.dev/",
                                    "https://abcdefghij23.keplux.app/",
                                    "https://abcdefghij23.keplux.app/api/app11", kKey}));

  // The port stays in baseUrl; the control URL moves onto the gateway's development path.
  auto local = app_from_creation_reply(loopback_reply(), *parse_base_url("http://127.0.0.1:8080"));
  ASSERT_TRUE(local) << local.error();
  EXPECT_EQ(local->base_url, "http://127.0.0.1:8080/");
  EXPECT_EQ(local->canonical_url, "https://abcdefghij23.keplux.app/");
  EXPECT_EQ(local->control,
            "http://127.0.0.1:8080/_keplux-dev/host/abcdefghij23.keplux.app/api/app11");

  // A reply naming a baseUrl of its own never replaces the gateway we asked.
  json claims = production_reply();
  // An extra baseUrl member in the reply is ignored.
  claims["baseUrl"] = "https://evil.test/";
  EXPECT_EQ(app_from_creation_reply(claims, default_base_url())->base_url,
            "https://gateway.keplux.dev/");
}

TEST(AppFromCreationReply, RefusesRepliesThatDoNotBelongToTheGateway) {
  const std::string kUntrusted =
      "The returned app address isn't trusted for this gateway; no key was sent to it";
  const std::string kMismatch = "The app control URL doesn't match its canonical origin";
  const BaseUrl production = default_base_url();
  const BaseUrl loopback = *parse_base_url("http://127.0.0.1:8080/");
  const BaseUrl other = *parse_base_url("https://gw.example/");
  struct Case {
    std::string what;
    const BaseUrl* gateway;
    bool loopback_form;
    std::function<void(json&)> change;
    std::string error;
  };
  // Each change targets one check, and cases that change addresses keep control consistent with
  // canonicalUrl so that the trust check is what refuses. A number for canonicalUrl reads as
  // missing. A relative control cannot be parsed. A port or a second label leaves the trusted
  // origin. An unchanged reply through gw.example is refused because that gateway is neither
  // trusting nor loopback. The loopback cases break one condition of the development-host check. A
  // bad appId or a key with a line break fails check_saved_app. An array fails at the first
  // required member.
  const Case cases[] = {
      {"no canonicalUrl", &production, false, [](json& r) { r.erase("canonicalUrl"); },
       "The app response is missing canonicalUrl"},
      {"canonicalUrl a number", &production, false, [](json& r) { r["canonicalUrl"] = 5; },
       "The app response is missing canonicalUrl"},
      {"canonicalUrl with a path", &production, false,
       [](json& r) { r["canonicalUrl"] = "https://abcdefghij23.keplux.app/x"; },
       "The base URL must be an HTTP(S) origin without credentials, a path, query, or fragment"},
      {"no control", &production, false, [](json& r) { r.erase("control"); },
       "The app response is missing control"},
      {"control not a URL", &production, false, [](json& r) { r["control"] = "api/app11"; },
       "Invalid app control URL"},
      {"control with a trailing slash", &production, false,
       [](json& r) { r["control"] = "https://abcdefghij23.keplux.app/api/app11/"; }, kMismatch},
      {"control elsewhere", &production, false,
       [](json& r) { r["control"] = "https://evil.test/api/app11"; }, kMismatch},
      {"canonical with a port", &production, false,
       [](json& r) {
         r["canonicalUrl"] = "https://abcdefghij23.keplux.app:8443/";
         r["control"] = "https://abcdefghij23.keplux.app:8443/api/app11";
       },
       kUntrusted},
      {"canonical two labels deep", &production, false,
       [](json& r) {
         r["canonicalUrl"] = "https://a.abcdefghij23.keplux.app/";
         r["control"] = "https://a.abcdefghij23.keplux.app/api/app11";
       },
       kUntrusted},
      {"canonical outside the app domain", &production, false,
       [](json& r) {
         r["canonicalUrl"] = "https://evil.test/";
         r["control"] = "https://evil.test/api/app11";
       },
       kUntrusted},
      {"app domain through another gateway", &other, false, [](json&) {}, kUntrusted},
      {"loopback without localDevUrl", &loopback, true, [](json& r) { r.erase("localDevUrl"); },
       kUntrusted},
      {"loopback with a null localDevUrl", &loopback, true,
       [](json& r) { r["localDevUrl"] = nullptr; }, kUntrusted},
      {"loopback with another localDevUrl", &loopback, true,
       [](json& r) { r["localDevUrl"] = "/_keplux-dev/host/abcdefghij23.keplux.app"; },
       kUntrusted},
      {"loopback without appHost", &loopback, true, [](json& r) { r.erase("appHost"); },
       "The app response is missing appHost"},
      {"loopback appHost not the canonical host", &loopback, true,
       [](json& r) {
         r["appHost"] = "zzzzzzzzzzzz.keplux.app";
         r["localDevUrl"] = "/_keplux-dev/host/zzzzzzzzzzzz.keplux.app/";
       },
       kUntrusted},
      {"loopback canonical over http", &loopback, true,
       [](json& r) {
         r["canonicalUrl"] = "http://abcdefghij23.keplux.app/";
         r["control"] = "http://abcdefghij23.keplux.app/api/app11";
       },
       kUntrusted},
      {"loopback host outside the app domain", &loopback, true,
       [](json& r) {
         r["canonicalUrl"] = "https://evil.test/";
         r["control"] = "https://evil.test/api/app11";
         r["appHost"] = "evil.test";
         r["localDevUrl"] = "/_keplux-dev/host/evil.test/";
       },
       kUntrusted},
      {"no appId", &production, false, [](json& r) { r.erase("appId"); },
       "The app response is missing appId"},
      {"no managementKey", &production, false, [](json& r) { r.erase("managementKey"); },
       "The app response is missing managementKey"},
      {"bad appId", &production, false, [](json& r) { r["appId"] = "ABC"; },
       "The saved app ID or key is invalid"},
      {"key with a line break", &production, false,
       [](json& r) { r["managementKey"] = "kpx01.x\nEvil: 1"; },
       "The saved app ID or key is invalid"},
      {"not an object", &production, false, [](json& r) { r = json::array(); },
       "The app response is missing canonicalUrl"},
  };
  for (const Case& c : cases) {
    // loopback_form picks which base reply the change is applied to.
    json reply = c.loopback_form ? loopback_reply() : production_reply();
    c.change(reply);
    auto built = app_from_creation_reply(reply, *c.gateway);
    ASSERT_FALSE(built) << c.what;
    EXPECT_EQ(built.error(), c.error) << c.what;
  }
}

}  // namespace
}  // namespace keplux
