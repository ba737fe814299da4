/*
 * Checks two relay helpers against fixed strings: the endpoint base kept up to and including
 * "/api/" of an app's URL, and the reply document built from a response.
 */
#include "origin/relay.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace keplux {
namespace {

TEST(OriginRelay, EndpointBase) {
  EXPECT_EQ(origin_endpoint_base("http://127.0.0.1:8/_keplux-dev/host/h.keplux.app/api/app11"),
            "http://127.0.0.1:8/_keplux-dev/host/h.keplux.app/api/");
  EXPECT_EQ(origin_endpoint_base("https://x.keplux.app/api/app11app11"), "https://x.keplux.app/api/");
}

TEST(OriginRelay, ReplyDocumentIsCompactWithSortedKeys) {
  OriginResponse response{{{"content-type", "text/plain"}, {"x-q", "a\"b"}}, "hi\xff", 201};
  const std::string text = reply_document(response, "listener-1");
  EXPECT_EQ(text,
            "{\"bodyBase64\":\"aGn/\",\"headers\":[[\"content-type\",\"text/plain\"],[\"x-q\","
            "\"a\\\"b\"]],\"listenerId\":\"listener-1\",\"status\":201}");
  // Parsing and dumping the reply gives the same text, so it matches the JSON library's compact
  // form with keys in ascending order.
  EXPECT_EQ(nlohmann::json::parse(text).dump(), text);
  EXPECT_EQ(reply_document(OriginResponse{{}, "", 204}, "l"),
            "{\"bodyBase64\":\"\",\"headers\":[],\"listenerId\":\"l\",\"status\":204}");
}

}  // namespace
}  // namespace keplux
