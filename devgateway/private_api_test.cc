// HTTP-level tests of the private API under each app's /api/.
#include <gtest/gtest.h>

#include "publish_rules.h"
#include "support/gateway_harness.h"

namespace keplux::devgw {
namespace {

using nlohmann::json;
using test::GatewayHarness;
using test::TestApp;

TEST(PrivateApi, EveryEndpointNeedsTheKey) {
  GatewayHarness h;
  TestApp app = h.create_app();
  for (std::string path : {"api/app11", "api/app11/capacity", "api/app11/messages",
                           "api/app11/webhooks", "api/p10", "api/p10/x", "api/nothing"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(h.client()->Get(app.site + path)->status, 401);
  }
  EXPECT_EQ(h.client()->Get(app.site + "api/nothing", app.auth())->status, 404);
}

TEST(PrivateApi, MessagesArePostedAndListed) {
  GatewayHarness h;
  TestApp app = h.create_app();
  std::string url = app.site + "api/app11/messages";
  auto posted = h.client()->Post(url, app.auth(), R"({"text":"hello"})", "text/plain");
  ASSERT_EQ(posted->status, 201) << posted->body;
  json m = json::parse(posted->body);
  EXPECT_EQ(m["text"], "hello");
  EXPECT_EQ(m["createdAt"], "2027-01-15T08:00:00Z");
  struct Case {
    const char* body;
    int status;
  };
  const Case cases[] = {{R"({"text":""})", 400}, {R"({"text":5})", 400}, {"hello", 400},
                        {R"(["x"])", 400}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(h.client()->Post(url, app.auth(), c.body, "application/json")->status, c.status);
  }
  h.client()->Post(url, app.auth(), R"({"text":"second"})", "application/json");
  json list = json::parse(h.client()->Get(url, app.auth())->body);
  ASSERT_EQ(list["count"], 2);
  EXPECT_EQ(list["messages"][0]["text"], "hello");
  EXPECT_EQ(list["messages"][1]["text"], "second");
  // Another app's list is its own.
  TestApp other = h.create_app();
  EXPECT_EQ(json::parse(h.client()->Get(other.site + "api/app11/messages", other.auth())->body)["count"], 0);
}

TEST(PrivateApi, KeyValueStore) {
  GatewayHarness h;
  TestApp app = h.create_app();
  std::string base = app.site + "api/p10/";
  EXPECT_EQ(h.client()->Get(base + "greeting", app.auth())->status, 404);
  auto created = h.client()->Put(base + "greeting", app.auth(), R"({"say":"hi"})", "application/json");
  EXPECT_EQ(created->status, 201);
  auto replaced = h.client()->Put(base + "greeting", app.auth(), R"("hello")", "");
  EXPECT_EQ(replaced->status, 200);
  json got = json::parse(h.client()->Get(base + "greeting", app.auth())->body);
  EXPECT_EQ(got["key"], "greeting");
  EXPECT_EQ(got["value"], "hello");
  EXPECT_EQ(json::parse(h.client()->Get(app.site + "api/p10", app.auth())->body)["keys"],
            json::array({"greeting"}));
  struct Case {
    const char* label;
    std::string path;
    std::string body;
    int status;
  };
  const std::vector<Case> cases = {
      {"not JSON", base + "k", "{oops", 400},
      {"too large", base + "k", "\"" + std::string(70000, 'a') + "\"", 413},
      {"bad key", base + "a%2Fb", "1", 400},
      {"dot key", base + "..", "1", 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(h.client()->Put(c.path, app.auth(), c.body, "application/json")->status, c.status);
  }
  EXPECT_EQ(h.client()->Delete(base + "greeting", app.auth())->status, 204);
  EXPECT_EQ(h.client()->Delete(base + "greeting", app.auth())->status, 404);
  EXPECT_EQ(h.client()->Post(base + "greeting", app.auth(), "1", "application/json")->status, 405);
}

TEST(PrivateApi, CapacityReflectsUse) {
  GatewayHarness h;
  TestApp app = h.create_app();
  h.client()->Put(app.site + "api/p10/k", app.auth(), R"("abc")", "application/json");
  auto r = h.client()->Get(app.site + "api/app11/capacity", app.auth());
  ASSERT_EQ(r->status, 200);
  json c = json::parse(r->body);
  EXPECT_EQ(c["appId"], app.id);
  EXPECT_EQ(c["keyValue"]["keys"], 1);
  EXPECT_EQ(c["storage"]["usedBytes"], 5);
  EXPECT_EQ(c["storage"]["limitBytes"], 536870912);
  EXPECT_EQ(c["hosting"]["maxSingleRequestBytes"], 94371840);
}

TEST(PrivateApi, WebhooksReplyCarriesCredentialLookingSamples) {
  GatewayHarness h;
  TestApp app = h.create_app();
  auto r = h.client()->Get(app.site + "api/app11/webhooks", app.auth());
  ASSERT_EQ(r->status, 200);
  json w = json::parse(r->body);
  EXPECT_TRUE(std::string(w["signingSecret"]).starts_with("whsec_"));
  EXPECT_TRUE(looks_like_credential(std::string(w["previousKeyPreview"])));
  // A sample, never the app's own key.
  EXPECT_EQ(r->body.find(app.key), std::string::npos);
}

}  // namespace
}  // namespace keplux::devgw
