#include "secrets/redaction_parse.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "secrets/redaction.h"

namespace keplux {
namespace {

std::string nested(std::size_t depth, bool closed = true) {
  std::string text(depth, '[');
  text += "1";
  if (closed) text += std::string(depth, ']');
  return text;
}

TEST(RedactionParseTest, WhatCountsAsJson) {
  struct Case {
    std::string label;
    std::string body;
    bool json;
    bool repeated;
    bool too_deep;
  };
  const std::vector<Case> cases = {
      {"empty body", "", false, false, false},
      {"only whitespace", " \n", false, false, false},
      {"truncated", R"({"a":)", false, false, false},
      {"two texts", "1 2", false, false, false},
      {"plain text", "hello", false, false, false},
      {"NUL and more after the JSON", std::string("{\"a\":1}\0{\"b\":2}", 15), false, false, false},
      {"string not UTF-8", "\"\xff\"", false, false, false},
      {"comment", "[1] // x", false, false, false},
      {"object", R"({"a":1})", true, false, false},
      {"surrounding whitespace", " [1, 2] \n", true, false, false},
      {"scalar", "\"x\"", true, false, false},
      {"repeated name", R"({"a":1,"a":2})", true, true, false},
      {"repeated name in a nested object", R"([{"x":{"b":1,"c":2,"b":3}}])", true, true, false},
      {"same name in sibling objects", R"([{"a":1},{"a":2}])", true, false, false},
      {"at the depth limit", nested(kRedactionMaxDepth), true, false, false},
      {"past the depth limit", nested(kRedactionMaxDepth + 1), true, false, true},
      {"far past the limit", nested(100000), true, false, true},
      {"deep and unfinished", nested(100000, false), false, false, false},
  };
  for (const Case& c : cases) {
    auto parsed = parse_response_json(c.body);
    ASSERT_TRUE(parsed.has_value()) << c.label;
    ASSERT_EQ(parsed->has_value(), c.json) << c.label;
    if (!c.json) continue;
    EXPECT_EQ((*parsed)->repeated_names, c.repeated) << c.label;
    EXPECT_EQ((*parsed)->too_deep, c.too_deep) << c.label;
    if (c.too_deep) {
      EXPECT_TRUE((*parsed)->document.is_null()) << c.label;
    }
  }
}

// The document built from events must be the one the library's own parser builds.
TEST(RedactionParseTest, BuildsTheSameDocumentAsTheLibrary) {
  const std::vector<std::string> bodies = {
      R"({"b":[1,-2,3.5e10,18446744073709551615,-9223372036854775808],"a":{"x":null,"y":true}})",
      R"([[],{},[{}],"\u00e9\ud83d\ude00",false,0.1])",
      R"({"a":1,"a":{"z":2}})",
      "12",
  };
  for (const std::string& body : bodies) {
    auto parsed = parse_response_json(body);
    ASSERT_TRUE(parsed.has_value() && parsed->has_value()) << body;
    EXPECT_EQ((*parsed)->document, nlohmann::json::parse(body)) << body;
  }
}

}  // namespace
}  // namespace keplux
