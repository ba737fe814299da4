/*
 * Tests parse_json_text on texts that a plain library parse would misjudge, namely NUL bytes and
 * deep nesting. Also checks that append_json_string writes byte for byte what the library's
 * compact dump with replacement writes.
 */
#include "platform/json_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/small_stack.h"

namespace keplux {
namespace {

std::string nested(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

TEST(ParseJsonText, TakesExactlyTheBytesGivenAndBoundsTheDepth) {
  using namespace std::string_literals;
  struct Case {
    std::string what;
    std::string text;
    bool valid;
  };
  // A NUL byte makes parse_json_text refuse the text before the library parses it, whatever comes
  // before or after the NUL.
  const Case cases[] = {
      {"object", R"({"a":[1,"}"]})", true},
      {"white space around", " \t\r\n{} \n", true},
      {"NUL after the value", "{}\0"s, false},
      {"NUL and more after the value", "{\"a\":1}\0{\"b\":2}"s, false},
      {"NUL inside a string", "\"a\0b\""s, false},
      {"trailing bytes", "{} x", false},
      {"second value", "{}{}", false},
      {"empty", "", false},
      {"brackets inside strings don't count", "[\"" + std::string(600, '[') + "\"]", true},
      {"at the depth limit", nested(kJsonMaxDepth), true},
      {"past the depth limit", nested(kJsonMaxDepth + 1), false},
      {"objects count as well", std::string(kJsonMaxDepth + 1, '{'), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(parse_json_text(c.text).has_value(), c.valid);
  }
}

TEST(ParseJsonText, A64KiBDocumentOfNestedArraysIsRefusedOnASmallStack) {
  const std::string deep = nested(32768);
  // 32768 levels of '[' and ']' are exactly 65536 bytes, the 64 KiB of the test name.
  ASSERT_EQ(deep.size(), 65536u);
  test::run_on_small_stack([&] { EXPECT_FALSE(parse_json_text(deep).has_value()); });
}

TEST(AppendJsonString, WritesWhatTheLibraryDumpWrites) {
  using namespace std::string_literals;
  std::vector<std::string> texts = {"", "plain", "tab\tquote\"back\\slash/",
                                    "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
                                    "\xE2\x80\xAE\xC2\x85", "a\0b"s,
                                    // Not UTF-8: an overlong, a lone continuation, a cut sequence.
                                    "\xC0\xAF", "x\x80y", "\xE2\x82", "ok \xFF end"};
  // Every ASCII byte, control bytes included, is followed by 'z', so each escape and the end of
  // each plain run are checked.
  for (int c = 0; c < 0x80; ++c) texts.push_back(std::string(1, static_cast<char>(c)) + "z");
  for (const std::string& text : texts) {
    std::string out = "[";
    append_json_string(out, text);
    // The expected text is the library dump with the replace handler, including for the inputs
    // that are not UTF-8.
    EXPECT_EQ(out, "[" + nlohmann::json(text).dump(-1, ' ', false,
                                                   nlohmann::json::error_handler_t::replace))
        << text;
  }
}

}  // namespace
}  // namespace keplux
