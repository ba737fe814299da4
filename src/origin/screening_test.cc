/*
 * Table-driven checks of screen_request against a "/tools" route and a catch-all "/", plus the
 * exact refusal bodies and a url or method that isn't a string. Each case builds a JSON event with
 * method GET and reads it through read_relay_event the way the relay does. It then compares the
 * refusal status, or the route, remainder and query.
 */
#include "origin/screening.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace keplux {
namespace {

// The event as the relay reads it from the stream.
RelayEvent event_of(const nlohmann::json& value) { return read_relay_event(value.dump()).value(); }

TEST(OriginScreening, PathsAndRoutes) {
  // "/tools" is listed before the catch-all, and "/toolsx" falling to "b" shows that a prefix
  // covers only at a segment boundary.
  const std::vector<Route> routes = {
      {"a", "/tools", Http{"http://127.0.0.1:9/"}},
      {"b", "/", Folder{"/srv/site"}},
  };
  // Among the refusals, "/tools/%zz" gives 403 because a '%' is left in the decoded path.
  // "/tools/%ff" gives 400 because the decoded byte isn't UTF-8. "/" plus 8192 'a' is 8193 bytes,
  // one over the limit.
  struct Case {
    nlohmann::json url;
    int status;              // 0: accepted
    std::string route;       // accepted: the route ID
    std::string remainder;   // accepted
    std::optional<std::string> query;
  } cases[] = {
      {"/tools/a?x=1", 0, "a", "a", "x=1"},
      {"/tools", 0, "a", "", std::nullopt},
      {"/tools?", 0, "a", "", ""},
      {"/toolsx", 0, "b", "toolsx", std::nullopt},
      {"/docs/a%20b", 0, "b", "docs/a b", std::nullopt},
      {"//x", 0, "b", "x", std::nullopt},
      {"/a%2fb", 0, "b", "a/b", std::nullopt},
      {"/.well-known/x", 0, "b", ".well-known/x", std::nullopt},
      {nullptr, 400, "", "", std::nullopt},
      {"", 400, "", "", std::nullopt},
      {"tools", 400, "", "", std::nullopt},
      {"/a#b", 400, "", "", std::nullopt},
      {"/a\\b", 400, "", "", std::nullopt},
      {"/a\nb", 400, "", "", std::nullopt},
      {"/a\xc2\x85", 400, "", "", std::nullopt},
      {"/" + std::string(8192, 'a'), 400, "", "", std::nullopt},
      {"/tools/%ff", 400, "", "", std::nullopt},
      {"/tools/%2e%2e/x", 403, "", "", std::nullopt},
      {"/tools/%2E", 403, "", "", std::nullopt},
      {"/tools/%25", 403, "", "", std::nullopt},
      {"/tools/%5c", 403, "", "", std::nullopt},
      {"/tools/%00", 403, "", "", std::nullopt},
      {"/tools/%zz", 403, "", "", std::nullopt},
      {"/api/anything", 403, "", "", std::nullopt},
      {"/ws", 403, "", "", std::nullopt},
      {"/.well-known/keplux/x", 403, "", "", std::nullopt},
  };
  for (const Case& c : cases) {
    nlohmann::json event = {{"method", "GET"}};
    // A null url leaves the key out, so the event has no url at all.
    if (!c.url.is_null()) event["url"] = c.url;
    auto got = screen_request(event_of(event), routes);
    // Cut to 40 characters so the 8193-byte case doesn't flood the failure message.
    const std::string label = c.url.is_string() ? c.url.get<std::string>().substr(0, 40) : "null";
    if (c.status != 0) {
      ASSERT_FALSE(got) << label;
      EXPECT_EQ(got.error().status, c.status) << label;
      continue;
    }
    // gtest evaluates the streamed message only on failure, so got.error() is read only when got
    // holds a refusal.
    ASSERT_TRUE(got) << label << ": " << got.error().body;
    EXPECT_EQ(got->route->id, c.route) << label;
    EXPECT_EQ(got->remainder, c.remainder) << label;
    EXPECT_EQ(got->query, c.query) << label;
    EXPECT_EQ(got->method, "GET");
  }
}

TEST(OriginScreening, RefusalTexts) {
  const std::vector<Route> only_tools = {{"a", "/tools", Http{"http://127.0.0.1:9/"}}};
  auto refusal = [&](nlohmann::json event) {
    return screen_request(event_of(event), only_tools).error();
  };
  // A url that isn't a string reads as absent, so it gets the first refusal rather than the path
  // one.
  EXPECT_EQ(refusal({{"url", 5}}), error_response(400, "Invalid request."));
  EXPECT_EQ(refusal({{"url", "/a#"}}), error_response(400, "Invalid request path."));
  EXPECT_EQ(refusal({{"url", "/api"}}), error_response(403, "That path isn't available."));
  EXPECT_EQ(refusal({{"url", "/other"}}), error_response(404, "Not found."));
  // A method that isn't a string reads as absent, which leaves method empty.
  auto no_method = screen_request(event_of({{"url", "/tools"}, {"method", 1}}), only_tools);
  ASSERT_TRUE(no_method);
  EXPECT_EQ(no_method->method, "");
}

}  // namespace
}  // namespace keplux
