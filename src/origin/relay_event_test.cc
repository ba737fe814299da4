#include "origin/relay_event.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/json_text.h"

namespace keplux {
namespace {

using namespace std::string_literals;

// What the relay read from the JSON library's tree of an event: a member counts when it is a
// string, `headers` when it is an array, each of its elements when it is an array whose first
// two elements are strings.
RelayEvent from_tree(const nlohmann::json& value) {
  RelayEvent event;
  if (!value.is_object()) return event;
  auto string = [&](const char* name) -> std::optional<std::string> {
    auto it = value.find(name);
    if (it == value.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  event.app_id = string("appId");
  event.listener_id = string("listenerId");
  event.version = string("version");
  event.request_id = string("requestId");
  event.url = string("url");
  event.method = string("method");
  event.body_base64 = string("bodyBase64");
  auto headers = value.find("headers");
  if (headers == value.end() || !headers->is_array()) return event;
  event.headers.count = headers->size();
  for (const nlohmann::json& entry : *headers) {
    if (!entry.is_array() || entry.size() < 2 || !entry[0].is_string() || !entry[1].is_string()) {
      event.headers.malformed = true;
      break;
    }
    event.headers.pairs.push_back({entry[0].get<std::string>(), entry[1].get<std::string>()});
  }
  return event;
}

void expect_same(const RelayEvent& got, const RelayEvent& want, const std::string& label) {
  EXPECT_EQ(got.app_id, want.app_id) << label;
  EXPECT_EQ(got.listener_id, want.listener_id) << label;
  EXPECT_EQ(got.version, want.version) << label;
  EXPECT_EQ(got.request_id, want.request_id) << label;
  EXPECT_EQ(got.url, want.url) << label;
  EXPECT_EQ(got.method, want.method) << label;
  EXPECT_EQ(got.body_base64, want.body_base64) << label;
  EXPECT_EQ(got.headers.count, want.headers.count) << label;
  EXPECT_EQ(got.headers.pairs, want.headers.pairs) << label;
  EXPECT_EQ(got.headers.malformed, want.headers.malformed) << label;
}

// Every member reads as it did from the tree: wrong types, repeats (the last one counts, even
// when it is of the wrong type), escapes in keys and values, and the shapes of `headers`.
TEST(RelayEvent, ReadsEveryMemberAsTheTreeHoldsIt) {
  const std::string texts[] = {
      R"({"appId":"a","listenerId":"l","version":"origin10.request.v1","requestId":"r-1",)"
      R"("url":"/x?y","method":"GET","bodyBase64":"aGk=","headers":[["A","1"],["B",""]]})",
      R"({"url":5,"method":null,"bodyBase64":{},"appId":["a"],"requestId":1.5,"version":true})",
      R"({"url":"/a","url":"/b"})",
      R"({"url":"/a","url":7})",
      R"({"url":7,"url":"/a"})",
      R"({"headers":[["A","1"]],"headers":"none"})",
      R"({"headers":"none","headers":[["A","1"]]})",
      R"({"\u0075rl":"\/a\u00e9\ud83d\ude00","method":"G\u0045T"})",
      R"({"headers":{"A":"1"}})",
      R"({"headers":[]})",
      R"({"headers":[["A","1","extra",{"x":[1]}],["B","2"]]})",
      R"({"headers":[["A","1"],["B"],["C","3"]]})",
      R"({"headers":[["A",1],["B","2"]]})",
      R"({"headers":[null,["B","2"]]})",
      R"({"headers":[["A","1"],"B: 2",["C","3"]]})",
      R"({"other":{"url":"/nested","headers":[["X","y"]]},"url":"/top"})",
      R"({"URL":"/case","Url":"/matters"})",
      R"( { "url" : "/spaced" , "headers" : [ [ "A" , "1" ] ] } )",
      R"(["url","/a"])",
      R"("just text")",
      "null",
      "{}",
  };
  for (const std::string& text : texts) {
    std::optional<RelayEvent> got = read_relay_event(text);
    ASSERT_TRUE(got) << text;
    expect_same(*got, from_tree(nlohmann::json::parse(text)), text);
  }
}

TEST(RelayEvent, SixtyFiveHeadersAreAllCounted) {
  std::string text = R"({"headers":[)";
  for (int i = 0; i < 65; ++i) text += (i > 0 ? "," : "") + R"(["X-)"s + std::to_string(i) + R"(","v"])";
  text += "]}";
  std::optional<RelayEvent> got = read_relay_event(text);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->headers.count, 65u);
  expect_same(*got, from_tree(nlohmann::json::parse(text)), "65 headers");
}

// Whatever the shape, a text the relay's tree parse refused is refused, and one it took is
// taken: the stream ends on exactly the same events.
TEST(RelayEvent, RefusesExactlyWhatTheTreeParseRefused) {
  auto nested = [](std::size_t depth) {
    return R"({"url":"/a","x":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
  };
  const struct {
    std::string text;
    bool taken;
  } cases[] = {
      {"", false},
      {"{", false},
      {R"({"url":"/a"} x)", false},
      {R"({"url":"/a"}{})", false},
      {"{}\0"s, false},
      {"{\"url\":\"/a\0\"}"s, false},
      {R"({"url":"/a\q"})", false},
      {R"({"url":"\ud800"})", false},
      {R"({"headers":[["A","1"],]})", false},
      {R"({"headers":[["A","1"] ["B","2"]]})", false},
      {R"({"headers":[["A" "1"]]})", false},
      {R"({"url":"/a",})", false},
      {R"({"url":01})", false},
      {R"({url:"/a"})", false},
      {"\xEF\xBB\xBF{\"url\":\"/a\"}", true},
      {R"({"n":[1e400]})", false},
      {R"({"n":[-0.0,1E2,18446744073709551616]})", true},
      {nested(kMaxRelayEventDepth), true},
      {nested(kMaxRelayEventDepth + 1), false},
      {R"({"headers":)" + std::string(31, '[') + std::string(31, ']') + "}", true},
      {R"({"headers":)" + std::string(32, '[') + std::string(32, ']') + "}", false},
  };
  for (const auto& c : cases) {
    const bool tree_took =
        !json_text_refused(c.text, kMaxRelayEventDepth) &&
        !nlohmann::json::parse(c.text, nullptr, /*allow_exceptions=*/false).is_discarded();
    ASSERT_EQ(tree_took, c.taken) << c.text;
    std::optional<RelayEvent> got = read_relay_event(c.text);
    EXPECT_EQ(got.has_value(), c.taken) << c.text;
    if (got) expect_same(*got, from_tree(nlohmann::json::parse(c.text)), c.text);
  }
}

}  // namespace
}  // namespace keplux
