/*
 * Tests that JsonReader accepts the same texts as parse_json_text, both when a whole value is
 * skipped with skip_value and when it is walked container by container. Further tests cover depth
 * bounds, decoded strings and unsigned numbers, comma handling at each level, and stack use on
 * deeply nested input. reads_whole and walks_whole each build a fresh reader, so every case starts
 * with nothing consumed and no failure recorded.
 */
#include "platform/json_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/json_text.h"
#include "support/small_stack.h"

namespace keplux {
namespace {

// Calling finish after skip_value rejects any second value or trailing byte, so a case passes only
// when the entire text is one value.
bool reads_whole(std::string_view text) {
  JsonReader in(text);
  return in.skip_value() && in.finish();
}

// The same through the walking calls: arrays element by element, objects member by member.
bool walk_value(JsonReader& in) {
  // peek returns nothing where no value starts, which equals neither type, so such text falls
  // through to skip_value, whose own peek then fails.
  auto type = in.peek();
  if (type == JsonReader::Type::kArray) {
    if (!in.begin_array()) return false;
    while (in.next_element()) {
      if (!walk_value(in)) return false;
    }
    // next_element returns false both at ']' and on an error; failed() tells the two apart.
    return !in.failed();
  }
  if (type == JsonReader::Type::kObject) {
    if (!in.begin_object()) return false;
    std::string key;
    while (in.next_member(key)) {
      if (!walk_value(in)) return false;
    }
    return !in.failed();
  }
  return in.skip_value();
}

bool walks_whole(std::string_view text) {
  JsonReader in(text);
  return walk_value(in) && in.finish();
}

// A depth of 3 gives "[[[]]]", that is, exactly `depth` levels of the given brackets.
std::string nested(std::size_t depth, char open = '[', char close = ']') {
  return std::string(depth, open) + std::string(depth, close);
}

// The reader stands in for the tree parser on private documents, so it must take exactly the
// texts that parser takes; each case states the verdict and both readers must give it.
TEST(JsonReader, AcceptsExactlyWhatTheTreeParserAccepts) {
  using namespace std::string_literals;
  struct Case {
    std::string what;
    std::string text;
    bool valid;
  };
  // The depth cases are built from kJsonMaxDepth itself, so they follow any change to the limit.
  // The string of 600 '[' checks that neither reader counts brackets inside strings.
  const Case cases[] = {
      {"object", R"({"a":[1,"}"],"b":{"c":null,"d":true,"e":false}})", true},
      {"white space around", " \t\r\n{} \n", true},
      {"form feed is not white space", "\f{}", false},
      {"empty", "", false},
      {"only white space", "  \n", false},
      {"second value", "{}{}", false},
      {"trailing bytes", "{} x", false},
      {"NUL after the value", "{}\0"s, false},
      {"NUL inside a string", "\"a\0b\""s, false},
      {"byte order mark", "\xEF\xBB\xBF{}", true},
      {"byte order mark alone", "\xEF\xBB\xBF", false},
      {"broken byte order mark", "\xEF\xBB{}", false},
      {"byte order mark after white space", " \xEF\xBB\xBF{}", false},
      {"scalar at the top", "42", true},
      {"trailing comma in object", R"({"a":1,})", false},
      {"trailing comma in array", "[1,]", false},
      {"leading comma", "[,1]", false},
      {"missing colon", R"({"a" 1})", false},
      {"key not a string", "{a:1}", false},
      {"missing comma", R"({"a":1 "b":2})", false},
      {"unclosed object", R"({"a":1)", false},
      {"unclosed array", "[1", false},
      {"mismatched close", "[1}", false},
      {"literals", "[true,false,null]", true},
      {"truncated literal", "[tru]", false},
      {"literal with a tail", "[nulls]", false},
      {"upper-case literal", "[True]", false},
      {"numbers", "[0,-0,1.5,-1.5e10,2E-3,1e+2,18446744073709551615,18446744073709551616]", true},
      {"leading zero", "[01]", false},
      {"minus alone", "[-]", false},
      {"plus sign", "[+1]", false},
      {"dot without digits", "[1.]", false},
      {"leading dot", "[.5]", false},
      {"exponent without digits", "[1e]", false},
      {"exponent sign without digits", "[1e+]", false},
      {"number too large for a double", "[1e400]", false},
      {"integer too large for a double", "[1" + std::string(400, '0') + "]", false},
      {"negative number too large", "[-1e400]", false},
      {"underflow is zero", "[1e-400]", true},
      {"escapes", R"(["\"\\\/\b\f\n\r\t\u0041\u00e9\u20AC"])", true},
      {"escaped NUL", R"(["\u0000"])", true},
      {"unknown escape", R"(["\a"])", false},
      {"short unicode escape", R"(["\u12"])", false},
      {"non-hex unicode escape", R"(["\u12G4"])", false},
      {"surrogate pair", R"(["\ud83d\ude00"])", true},
      {"lone high surrogate", R"(["\ud83d"])", false},
      {"high surrogate then text", R"(["\ud83dx"])", false},
      {"high surrogate then another high", R"(["\ud83d\ud83d"])", false},
      {"lone low surrogate", R"(["\ude00"])", false},
      {"raw control character", "[\"a\tb\"]", false},
      {"raw DEL", "[\"a\x7f\"]", true},
      {"UTF-8", "[\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"]", true},
      {"overlong UTF-8", "[\"\xC0\xAF\"]", false},
      {"UTF-8 surrogate", "[\"\xED\xA0\x80\"]", false},
      {"UTF-8 past U+10FFFF", "[\"\xF4\x90\x80\x80\"]", false},
      {"truncated UTF-8", "[\"\xE2\x82\"]", false},
      {"stray continuation byte", "[\"\x80\"]", false},
      {"non-ASCII outside a string", "[1,\xC3\xA9]", false},
      {"unterminated string", "[\"abc", false},
      {"brackets inside strings don't count", "[\"" + std::string(600, '[') + "\"]", true},
      {"at the depth limit", nested(kJsonMaxDepth), true},
      {"past the depth limit", nested(kJsonMaxDepth + 1), false},
      {"objects count as well", "[" + std::string(kJsonMaxDepth, '{'), false},
      {"objects at the depth limit",
       [] {
         std::string text;
         // kJsonMaxDepth - 1 wrappers of {"a": plus the inner {} make exactly kJsonMaxDepth
         // objects. With 512, that is 511 + 1 objects, closed by 511 braces after the {}.
         for (std::size_t i = 1; i < kJsonMaxDepth; ++i) text += "{\"a\":";
         return text + "{}" + std::string(kJsonMaxDepth - 1, '}');
       }(),
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each text is judged three ways: by the tree parser, by skipping it whole, and by walking it
    // container by container.
    EXPECT_EQ(parse_json_text(c.text).has_value(), c.valid);
    EXPECT_EQ(reads_whole(c.text), c.valid);
    EXPECT_EQ(walks_whole(c.text), c.valid);
  }
}

TEST(JsonReader, ASmallerDepthBoundCountsArraysAndObjectsAlike) {
  const struct {
    std::string text;
    bool valid;
  } cases[] = {
      {nested(4), true},
      {nested(5), false},
      {"[{\"a\":[{}]}]", true},
      {"[{\"a\":[{\"b\":[]}]}]", false},
  };
  for (const auto& c : cases) {
    // With a bound of 4, nested(4) and [{"a":[{}]}] reach exactly four levels, while nested(5) and
    // the case with a further [] inside go one deeper.
    JsonReader in(c.text, 4);
    EXPECT_EQ(walk_value(in) && in.finish(), c.valid) << c.text;
    // A second reader is needed, because the first has consumed the text and may have recorded a
    // failure.
    JsonReader skipping(c.text, 4);
    EXPECT_EQ(skipping.skip_value() && skipping.finish(), c.valid) << c.text;
  }
}

TEST(JsonReader, HandsOverDecodedStringsKeysAndUnsignedNumbers) {
  JsonReader in(R"( {"k\u00e9y" : "a\nb\ud83d\ude00", "n": 18446744073709551615,
                    "big": 18446744073709551616, "neg": -1, "f": 1.0, "z": 0} )");
  ASSERT_EQ(in.peek(), JsonReader::Type::kObject);
  ASSERT_TRUE(in.begin_object());
  std::string key;
  std::string text;
  ASSERT_TRUE(in.next_member(key));
  EXPECT_EQ(key, "k\xC3\xA9y");
  ASSERT_EQ(in.peek(), JsonReader::Type::kString);
  ASSERT_TRUE(in.read_string(text));
  EXPECT_EQ(text, "a\nb\xF0\x9F\x98\x80");
  struct Expected {
    std::string key;
    std::optional<std::uint64_t> value;
  };
  // UINT64_MAX is the largest unsigned token. One more than that, a sign, or a fraction, even one
  // with value 1.0, gives nothing, while 0 takes the leading-zero path.
  const Expected numbers[] = {{"n", UINT64_MAX}, {"big", std::nullopt}, {"neg", std::nullopt},
                              {"f", std::nullopt}, {"z", 0}};
  for (const Expected& e : numbers) {
    ASSERT_TRUE(in.next_member(key));
    EXPECT_EQ(key, e.key);
    ASSERT_EQ(in.peek(), JsonReader::Type::kNumber);
    // Starting from 7 shows that read_number resets the value for every token that yields no
    // unsigned result.
    std::optional<std::uint64_t> value = 7;
    ASSERT_TRUE(in.read_number(value));
    EXPECT_EQ(value, e.value) << e.key;
  }
  // After the last member, next_member meets '}' and returns false without failing, and finish
  // then sees only white space.
  EXPECT_FALSE(in.next_member(key));
  EXPECT_TRUE(in.finish());
  EXPECT_FALSE(in.failed());
}

// Arrays walked element by element, nested in each other and in objects: each comma belongs to
// the level it separates.
TEST(JsonReader, WalksArraysElementByElement) {
  JsonReader in(R"({"h": [ ["a", "b"] , [], [{"x": []}, "c"] ], "n": 1})");
  std::string key;
  std::string text;
  ASSERT_TRUE(in.begin_object());
  ASSERT_TRUE(in.next_member(key));
  EXPECT_EQ(key, "h");
  ASSERT_EQ(in.peek(), JsonReader::Type::kArray);
  ASSERT_TRUE(in.begin_array());
  std::vector<std::vector<std::string>> rows;
  while (in.next_element()) {
    ASSERT_EQ(in.peek(), JsonReader::Type::kArray);
    ASSERT_TRUE(in.begin_array());
    std::vector<std::string>& row = rows.emplace_back();
    while (in.next_element()) {
      // A non-string element, here {"x": []}, is skipped whole and recorded as "?".
      if (in.peek() == JsonReader::Type::kString) {
        ASSERT_TRUE(in.read_string(text));
        row.push_back(text);
      } else {
        ASSERT_TRUE(in.skip_value());
        row.push_back("?");
      }
    }
  }
  // The empty middle row shows that an array closed right after '[' yields no element.
  EXPECT_EQ(rows, (std::vector<std::vector<std::string>>{{"a", "b"}, {}, {"?", "c"}}));
  ASSERT_TRUE(in.next_member(key));
  EXPECT_EQ(key, "n");
  ASSERT_TRUE(in.skip_value());
  EXPECT_FALSE(in.next_member(key));
  EXPECT_TRUE(in.finish());

  // Each text fails somewhere in the loop: "[1 2]" at the missing comma, and "[[1],,[2]]" at the
  // second comma, which next_element leaves for skip_value to refuse. The loop stops on either
  // false, and failed() shows it was an error rather than the closing ']'.
  for (std::string_view bad : {"[1,]", "[,1]", "[1 2]", "[1", "[[1],,[2]]"}) {
    JsonReader walk(bad);
    ASSERT_TRUE(walk.begin_array());
    while (walk.next_element() && walk.skip_value()) {
    }
    EXPECT_TRUE(walk.failed()) << bad;
  }
}

TEST(JsonReader, A64KiBDocumentOfNestedValuesIsRefusedOnASmallStack) {
  for (const std::string& deep : {nested(32768), nested(32768, '{', '}'),
                                  [] {
                                    std::string text;
                                    // 10000 repetitions of {"a":[ make 60000 bytes, 20000 levels
                                    // deep and never closed.
                                    for (int i = 0; i < 10000; ++i) text += "{\"a\":[";
                                    return text;
                                  }()}) {
    // Each text is refused once its nesting passes kJsonMaxDepth, which bounds skip_value's
    // recursion, so the run on a small stack is expected to finish.
    test::run_on_small_stack([&] { EXPECT_FALSE(reads_whole(deep)); });
  }
}

}  // namespace
}  // namespace keplux
