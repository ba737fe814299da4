// HTTP-level tests of health, app creation, app details and the lifecycle.
#include <gtest/gtest.h>

#include "support/files.h"
#include "support/gateway_harness.h"
#include "support/temp_tree.h"

namespace keplux::devgw {
namespace {

using nlohmann::json;
using test::GatewayHarness;
using test::TestApp;

TEST(AppsApi, HealthReplyIsAGatewayReply) {
  GatewayHarness h;
  auto r = h.client()->Get("/api/");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  json body = json::parse(r->body);
  EXPECT_EQ(body["gateway"], true);
  EXPECT_EQ(body["schemaVersion"], "keplux.gateway-api.v1");
  EXPECT_EQ(h.client()->Post("/api/", "", "text/plain")->status, 405);
  EXPECT_EQ(h.client()->Get("/nowhere")->status, 404);
}

TEST(AppsApi, CreationReplyHasTheLoopbackForm) {
  GatewayHarness h;
  auto r = h.client()->Post("/api/app11/apps", R"({"expiresIn":"7d"})", "application/json");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 201) << r->body;
  json b = json::parse(r->body);
  std::string id = b["appId"];
  ASSERT_EQ(id.size(), 12u);
  EXPECT_EQ(id.find_first_not_of("abcdefghijklmnopqrstuvwxyz234567"), std::string::npos);
  EXPECT_EQ(b["appHost"], id + ".keplux.app");
  EXPECT_EQ(b["canonicalUrl"], "https://" + id + ".keplux.app/");
  EXPECT_EQ(b["control"], "https://" + id + ".keplux.app/api/app11");
  EXPECT_EQ(b["localDevUrl"], "/_keplux-dev/host/" + id + ".keplux.app/");
  EXPECT_EQ(b["schema"], "keplux.app11.v1");
  EXPECT_EQ(b["state"], "active");
  EXPECT_EQ(b["expiresAt"], "2027-01-22T08:00:00Z");  // the harness clock plus 7 days
  std::string key = b["managementKey"];
  EXPECT_EQ(key.size(), 62u);
  EXPECT_EQ(key.substr(0, 19), "kpx01." + id + ".");
}

TEST(AppsApi, CreationRefusesBadBodies) {
  GatewayHarness h;
  struct Case {
    const char* body;
    const char* type;
    int status;
  };
  const Case cases[] = {
      {R"({"expiresIn":"0d"})", "application/json", 400},
      {R"({"expiresIn":7})", "application/json", 400},
      {R"({})", "application/json", 400},
      {R"([])", "application/json", 400},
      {R"({"expiresIn":"7d")", "application/json", 400},
      {R"({"expiresIn":"99999999d"})", "application/json", 400},
      {R"({"expiresIn":"7d"})", "text/plain", 415},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = h.client()->Post("/api/app11/apps", c.body, c.type);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    json b = json::parse(r->body, nullptr, false);
    EXPECT_TRUE(b.contains("error") && b.contains("message")) << r->body;
  }
  auto big = h.client()->Post("/api/app11/apps", std::string(70000, ' '), "application/json");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 413);
}

TEST(AppsApi, DetailsNeedTheAppsOwnKey) {
  GatewayHarness h;
  TestApp app = h.create_app();
  TestApp other = h.create_app();
  struct Case {
    const char* label;
    std::string path;
    httplib::Headers headers;
    int status;
  };
  const std::vector<Case> cases = {
      {"own key", app.control, app.auth(), 200},
      {"no key", app.control, {}, 401},
      {"other app's key", app.control, other.auth(), 401},
      {"not bearer", app.control, {{"Authorization", "Basic " + app.key}}, 401},
      {"key with a byte more", app.control, {{"Authorization", "Bearer " + app.key + "x"}}, 401},
      {"unknown app", "/_keplux-dev/host/aaaaaaaaaaaa.keplux.app/api/app11", app.auth(), 404},
      {"not an app host", "/_keplux-dev/host/example.com/api/app11", app.auth(), 404},
      {"trailing slash", app.control + "/", app.auth(), 404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto r = h.client()->Get(c.path, c.headers);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << r->body;
  }
  json b = json::parse(h.client()->Get(app.control, app.auth())->body);
  EXPECT_EQ(b["appId"], app.id);
  EXPECT_EQ(b["schema"], "keplux.app11.v1");
  EXPECT_EQ(b["canonicalUrl"], "https://" + app.host + "/");
  EXPECT_FALSE(b.contains("managementKey"));
}

TEST(AppsApi, OnlyADigestOfTheKeyIsStored) {
  test::TempTree dir;
  std::string key;
  {
    GatewayHarness h({}, dir.str());
    key = h.create_app().key;
  }
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.root())) {
    if (!entry.is_regular_file()) continue;
    EXPECT_EQ(test::read_file(entry.path()).find(key.substr(19)), std::string::npos)
        << entry.path();
  }
}

TEST(AppsApi, LifecycleRevisionsAndEtags) {
  GatewayHarness h;
  TestApp app = h.create_app();
  std::string url = app.control + "/lifecycle";
  auto read = h.client()->Get(url, app.auth());
  ASSERT_EQ(read->status, 200);
  EXPECT_EQ(read->get_header_value("ETag"), "\"1\"");
  EXPECT_EQ(json::parse(read->body)["revision"], 1);

  auto patch = [&](const std::string& body, const std::string& etag, const std::string& idem) {
    httplib::Headers headers = app.auth();
    if (!etag.empty()) headers.emplace("If-Match", etag);
    if (!idem.empty()) headers.emplace("Idempotency-Key", idem);
    return h.client()->Patch(url, headers, body, "application/json");
  };

  auto never = patch(R"({"expiresAt":null})", "\"1\"", "k1");
  ASSERT_EQ(never->status, 200) << never->body;
  EXPECT_EQ(never->get_header_value("ETag"), "\"2\"");
  json nb = json::parse(never->body);
  EXPECT_EQ(nb["revision"], 2);
  EXPECT_TRUE(nb["expiresAt"].is_null());

  // The same key replays the first result even though the revision has moved on.
  auto replay = patch(R"({"expiresAt":null})", "\"1\"", "k1");
  EXPECT_EQ(replay->status, 200);
  EXPECT_EQ(replay->body, never->body);
  EXPECT_EQ(replay->get_header_value("ETag"), "\"2\"");
  EXPECT_EQ(json::parse(h.client()->Get(url, app.auth())->body)["revision"], 2);

  struct Case {
    const char* label;
    std::string body;
    std::string etag;
    std::string idem;
    int status;
  };
  const std::vector<Case> cases = {
      {"stale etag", R"({"expiresIn":"7d"})", "\"1\"", "k2", 409},
      {"weak etag", R"({"expiresIn":"7d"})", "W/\"2\"", "k3", 409},
      {"no If-Match", R"({"expiresIn":"7d"})", "", "k4", 428},
      {"key reused for another change", R"({"expiresIn":"7d"})", "\"1\"", "k1", 422},
      {"both members", R"({"expiresIn":"7d","expiresAt":null})", "\"2\"", "k5", 400},
      {"a time for expiresAt", R"({"expiresAt":"2030-01-01T00:00:00Z"})", "\"2\"", "k6", 400},
      {"bad duration", R"({"expiresIn":"1w"})", "\"2\"", "k7", 400},
      {"bad key", R"({"expiresIn":"7d"})", "\"2\"", "has space", 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto r = patch(c.body, c.etag, c.idem);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << r->body;
  }
  // Refused updates changed nothing and left their keys unused.
  EXPECT_EQ(json::parse(h.client()->Get(url, app.auth())->body)["revision"], 2);
  auto renewed = patch(R"({"expiresIn":"6h"})", "\"2\"", "k2");
  ASSERT_EQ(renewed->status, 200) << renewed->body;
  EXPECT_EQ(json::parse(renewed->body)["expiresAt"], "2027-01-15T14:00:00Z");
  EXPECT_EQ(json::parse(renewed->body)["revision"], 3);
}

TEST(AppsApi, AppExpiresAfterItsTimeAndCanBeRenewed) {
  GatewayHarness h;
  TestApp app = h.create_app("1h");
  h.now += 3600;
  json details = json::parse(h.client()->Get(app.control, app.auth())->body);
  EXPECT_EQ(details["state"], "expired");
  auto site = h.client()->Get(app.site);
  EXPECT_EQ(site->status, 410);
  httplib::Headers headers = app.auth();
  headers.emplace("If-Match", "\"1\"");
  headers.emplace("Idempotency-Key", "renew");
  auto r = h.client()->Patch(app.control + "/lifecycle", headers, R"({"expiresIn":"1d"})",
                             "application/json");
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(json::parse(r->body)["state"], "active");
}

TEST(AppsApi, StateSurvivesARestart) {
  GatewayHarness h;
  TestApp app = h.create_app();
  httplib::Headers headers = app.auth();
  headers.emplace("If-Match", "\"1\"");
  headers.emplace("Idempotency-Key", "once");
  ASSERT_EQ(h.client()->Patch(app.control + "/lifecycle", headers, R"({"expiresAt":null})",
                              "application/json")->status,
            200);
  h.restart();
  auto details = h.client()->Get(app.control, app.auth());
  ASSERT_EQ(details->status, 200);
  EXPECT_EQ(json::parse(details->body)["revision"], 2);
  // The idempotency record survived too.
  auto replay = h.client()->Patch(app.control + "/lifecycle", headers, R"({"expiresAt":null})",
                                  "application/json");
  EXPECT_EQ(replay->status, 200);
  EXPECT_EQ(replay->get_header_value("Idempotent-Replayed"), "true");
}

}  // namespace
}  // namespace keplux::devgw
