// The one-pass writer must give exactly what the tree-based way gives: parse, redact_json,
// dump().
#include "request/redaction_stream.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "secrets/redaction.h"

namespace keplux {
namespace {

// The same own key goes to both the streaming writer and the tree-based redaction, so any
// difference in output comes from the writers and not from their inputs.
constexpr char kOwn[] = "own-key-0123456789";
const std::string kShaped = "kpx01.abcdefghijkl.ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopq";

// This is the reference result: a full parse, redact_json on the tree, then a compact dump(). It
// also reports through `replaced` whether anything was hidden. parse throws on bad text, so only
// valid documents are passed here.
std::string by_tree(const std::string& body, bool& replaced) {
  nlohmann::json document = nlohmann::json::parse(body);
  replaced = redact_json(document, kOwn);
  return document.dump();
}

// The documents exercise out-of-order members at several levels and integers past 64 bits. They
// also cover -0, exponent forms, escapes in names and values, and secret-named null, array and
// object members. Duplicate names, top-level scalars and empty containers are included too.
TEST(RedactionStream, WritesWhatTheTreeWrites) {
  const std::string documents[] = {
      R"({"b":1,"a":[true,false,null],"c":{"z":"y","x":{}}})",
      R"( [ 1 , -2 , 3.50 , 1E2 , -0 , 0.1 , 1e-7 , 123456789012345678901234 ,
          18446744073709551615 , -9223372036854775808 ] )",
      R"({"zeta":{"b":{"d":1,"c":2},"a":[{"y":1,"x":2}]},"alpha":"\u0001\n\"\\\/é"})",
      R"({"a\nb":1,"a\u0001":2,"a\"":3,"a\\":4,"a":5,"é":6,"~":7})",
      R"({"password":null,"token":{"deep":[1,2,{"x":"y"}]},"n":1,"apiKey":[],"max_tokens":7})",
      R"({"x":"kpx01.abcdefghijkl.ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopq","y":"own-key-0123456789!"})",
      R"({"b":1,"a":2,"b":{"password":"x"},"a":[3]})",
      R"({"dup":1,"dup":2})",
      R"("just a string")",
      R"(12)",
      R"([[],{},[[]],{"":{"":""}}])",
  };
  for (const std::string& body : documents) {
    bool replaced = false;
    const std::string want = by_tree(body, replaced);
    auto got = redact_response_json(body, kOwn);
    ASSERT_TRUE(got) << got.error();
    ASSERT_TRUE(*got) << body;
    EXPECT_EQ((*got)->compact, want) << body;
    EXPECT_FALSE((*got)->costly);
    EXPECT_FALSE((*got)->too_deep);
    // The stream sets `replaced` while writing, before it knows a member will be dropped as an
    // earlier duplicate. The flag is therefore compared only when no name repeated.
    if (!(*got)->repeated_names) {
      EXPECT_EQ((*got)->replaced, replaced) << body;
    }
  }
  // Here "a" follows "b", so the object is reordered, and reordering is where a repeated name is
  // noticed.
  auto dup = redact_response_json(R"({"a":1,"b":2,"a":3})", kOwn);
  EXPECT_TRUE((*dup)->repeated_names);
}

TEST(RedactionStream, NotJsonTooDeepOrTooCostly) {
  for (const std::string body : {"", "{", "[1,]", "1e400", "{\"a\":1}x", "\xff", "[\"\xff\"]", "nul"}) {
    auto got = redact_response_json(body, kOwn);
    ASSERT_TRUE(got);
    EXPECT_FALSE(*got) << body;
  }
  // Depth 512 is walked, 513 is not; the insides of a hidden member count too.
  for (const auto& [depth, prefix] :
       std::vector<std::pair<int, std::string>>{{512, ""}, {513, ""}, {512, "{\"token\":"}}) {
    // With the "{\"token\":" prefix the object adds a level, so 512 arrays inside it reach depth
    // 513. Those arrays sit inside a replaced member and are only parsed, but their depth still
    // counts.
    std::string body = prefix + std::string(depth, '[') + std::string(depth, ']') +
                       (prefix.empty() ? "" : "}");
    auto got = redact_response_json(body, kOwn);
    ASSERT_TRUE(got && *got);
    EXPECT_EQ((*got)->too_deep, depth + (prefix.empty() ? 0 : 1) > 512) << depth << prefix;
  }
  // Out-of-order objects nested 400 deep around a large value: ordering each level would move
  // the value 400 times.
  std::string costly = "\"" + std::string(20000, 'x') + "\"";
  // Each wrap puts "b" before "a", so all 400 levels are out of order. The body is about 20002 +
  // 400 × 12 = 24802 bytes, giving a budget near 99 KB. Each level moves at least the 20 KB
  // string, so about five levels use it up.
  for (int i = 0; i < 400; ++i) costly = "{\"b\":" + costly + ",\"a\":1}";
  auto got = redact_response_json(costly, kOwn);
  ASSERT_TRUE(got && *got);
  EXPECT_TRUE((*got)->costly);
}

}  // namespace
}  // namespace keplux
