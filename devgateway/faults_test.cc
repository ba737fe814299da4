// Fault injection: off by default, and each action doing what a test of the command line
// needs from it.
#include <gtest/gtest.h>

#include <future>

#include "platform/sha256.h"
#include "support/gateway_harness.h"
#include "support/zip_builder.h"

namespace keplux::devgw {
namespace {

using nlohmann::json;
using test::GatewayHarness;
using test::TestApp;

// Shortens the keep-alive interval from 15 s to 200 ms, so idle event streams write sooner during
// the tests.
GatewayOptions with_faults() {
  GatewayOptions o;
  o.faults_enabled = true;
  o.keepalive_interval = std::chrono::milliseconds(200);
  return o;
}

void add_rule(GatewayHarness& h, const json& rule) {
  auto r = h.client()->Post("/_keplux-dev/faults", rule.dump(), "application/json");
  ASSERT_TRUE(r);
  // These ASSERTs only return from this helper; the calling test goes on after a failed add.
  ASSERT_EQ(r->status, 201) << r->body;
}

TEST(Faults, OffByDefault) {
  GatewayHarness h;
  auto r = h.client()->Post("/_keplux-dev/faults", R"({"action":"status"})", "application/json");
  // With faults off, the control path answers 404 while ordinary API requests still work.
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(h.client()->Get("/api/")->status, 200);
}

TEST(Faults, RulesAreCheckedListedAndCleared) {
  GatewayHarness h(with_faults());
  // Each body breaks one rule of parse_fault_rule: unknown action, status below 200, negative
  // delay, zero times, and a newline in retryAfter.
  for (const char* bad : {R"({"action":"explode"})", R"({"action":"status","status":99})",
                          R"({"action":"delay","delayMs":-1})", R"({"action":"drop","times":0})",
                          R"({"action":"status","retryAfter":"a\nb"})"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(h.client()->Post("/_keplux-dev/faults", bad, "application/json")->status, 400);
  }
  add_rule(h, {{"action", "delay"}, {"delayMs", 10}, {"times", 2}});
  json list = json::parse(h.client()->Get("/_keplux-dev/faults")->body);
  ASSERT_EQ(list["rules"].size(), 1u);
  // The test expects the control requests not to spend a use, so times is still 2.
  EXPECT_EQ(list["rules"][0]["times"], 2);
  EXPECT_EQ(h.client()->Delete("/_keplux-dev/faults")->status, 204);
  EXPECT_TRUE(json::parse(h.client()->Get("/_keplux-dev/faults")->body)["rules"].empty());
}

TEST(Faults, StatusWithRetryAfterThenNormalService) {
  GatewayHarness h(with_faults());
  add_rule(h, {{"action", "status"}, {"status", 503}, {"retryAfter", "30"},
               {"method", "POST"}, {"pathContains", "/api/app11/apps"}});
  auto first = h.client()->Post("/api/app11/apps", R"({"expiresIn":"1d"})", "application/json");
  // The rule's single use goes to the first POST; the second one gets normal service and creates
  // the app.
  EXPECT_EQ(first->status, 503);
  EXPECT_EQ(first->get_header_value("Retry-After"), "30");
  auto second = h.client()->Post("/api/app11/apps", R"({"expiresIn":"1d"})", "application/json");
  EXPECT_EQ(second->status, 201);
}

TEST(Faults, DelayHoldsTheReply) {
  GatewayHarness h(with_faults());
  add_rule(h, {{"action", "delay"}, {"delayMs", 300}, {"pathContains", "/api/"}});
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(h.client()->Get("/api/")->status, 200);
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(300));
}

TEST(Faults, DroppedChunkKeepsWhatArrivedAndResumes) {
  GatewayHarness h(with_faults());
  TestApp app = h.create_app();
  std::string zip = test::build_zip({{"index.html", std::string(3000, 'i')}});
  auto created = h.client()->Post(app.control + "/hosting/uploads", app.auth(),
                                  json{{"sha256", sha256_hex(zip)}, {"totalBytes", zip.size()}}.dump(),
                                  "application/json");
  ASSERT_EQ(created->status, 201);
  std::string id = json::parse(created->body)["uploadId"];
  std::string url = app.control + "/hosting/uploads/" + id;
  // Only PATCH requests match, so the later state GET is untouched; the first PATCH is cut after
  // 100 body bytes.
  add_rule(h, {{"action", "drop"}, {"afterBytes", 100}, {"method", "PATCH"}});

  httplib::Headers headers = app.auth();
  headers.emplace("Upload-Offset", "0");
  auto dropped = h.client()->Patch(url, headers, zip, "application/octet-stream");
  EXPECT_FALSE(dropped);  // the connection ended without a reply
  auto state = h.client()->Get(url, app.auth());
  ASSERT_EQ(state->status, 200);
  // The 100 bytes that arrived before the drop are kept, so the session offset is 100.
  EXPECT_EQ(json::parse(state->body)["offset"], 100);

  httplib::Headers rest = app.auth();
  rest.emplace("Upload-Offset", "100");
  // The second PATCH sends the remaining bytes from offset 100; the rule's one use is already
  // spent.
  ASSERT_EQ(h.client()->Patch(url, rest, zip.substr(100), "application/octet-stream")->status, 204);
  EXPECT_EQ(h.client()->Post(url + "/complete", app.auth(), "", "")->status, 200);
}

TEST(Faults, WrongUploadOffsetIsReported) {
  GatewayHarness h(with_faults());
  TestApp app = h.create_app();
  std::string zip = test::build_zip({{"index.html", "x"}});
  auto created = h.client()->Post(app.control + "/hosting/uploads", app.auth(),
                                  json{{"sha256", sha256_hex(zip)}, {"totalBytes", zip.size()}}.dump(),
                                  "application/json");
  std::string url = json::parse(created->body)["uploadUrl"];
  // Keeps only the path of the absolute uploadUrl, so the harness client can request it.
  url = url.substr(url.find("/_keplux-dev/"));
  add_rule(h, {{"action", "wrongOffset"}, {"offsetDelta", -1}});
  httplib::Headers headers = app.auth();
  headers.emplace("Upload-Offset", "0");
  auto r = h.client()->Patch(url, headers, zip, "application/octet-stream");
  ASSERT_EQ(r->status, 204);
  // With offsetDelta -1 the reply reports one byte fewer than were written, e.g. a 150-byte zip
  // yields Upload-Offset 149.
  EXPECT_EQ(r->get_header_value("Upload-Offset"), std::to_string(zip.size() - 1));
}

TEST(Faults, TruncatedBodyEndsTheConnectionEarly) {
  GatewayHarness h(with_faults());
  add_rule(h, {{"action", "truncate"}, {"afterBytes", 10}, {"pathContains", "/api/"}});
  // A raw socket shows the truncated reply byte for byte, along with the early close.
  test::RawConnection raw(h.port());
  raw.send("GET /api/ HTTP/1.1\r\nHost: " + h.host() + "\r\n\r\n");
  bool closed = false;
  std::string reply = raw.read_all(std::chrono::seconds(5), &closed);
  EXPECT_TRUE(closed);
  size_t head_end = reply.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos) << reply;
  // Exactly the first 10 body bytes arrive, while the header still declares the full length.
  EXPECT_EQ(reply.substr(head_end + 4), R"({"gateway")");
  EXPECT_NE(reply.find("Content-Length: 119"), std::string::npos) << reply;
}

TEST(Faults, EventStreamEndsAfterItsEvents) {
  GatewayHarness h(with_faults());
  TestApp app = h.create_app();
  add_rule(h, {{"action", "endStream"}, {"afterEvents", 1}, {"pathContains", "/origin10/events"}});
  test::ScriptedListener listener(h.port(), app);
  // The first event is named ready; with afterEvents 1 the stream ends after it.
  std::optional<test::SseEvent> ready = listener.next();
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->name, "ready");
  EXPECT_TRUE(listener.ended(std::chrono::seconds(3)));

  // And on request, every open stream ends at once.
  test::ScriptedListener second(h.port(), app);
  ASSERT_TRUE(second.next());
  // The endStream rule's one use went to the first listener, so this second stream ends only
  // through end-streams.
  EXPECT_EQ(h.client()->Post("/_keplux-dev/faults/end-streams", "", "")->status, 202);
  EXPECT_TRUE(second.ended(std::chrono::seconds(3)));
}

}  // namespace
}  // namespace keplux::devgw
