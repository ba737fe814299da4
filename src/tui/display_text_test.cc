#include "tui/display_text.h"

#include <gtest/gtest.h>

#include "tui/wrap.h"

namespace keplux {
namespace {

TEST(DisplayText, CleaningLeavesNothingThatSteersTheTerminal) {
  struct Case {
    std::string_view in;
    std::string_view out;
  } cases[] = {
      {"plain", "plain"},
      {"\x1b[31mred\x1b[0m", "[31mred[0m"},            // ESC dropped: the rest is inert text
      {"a\tb\nc\rd", "a bcd"},                          // tab is a space, line breaks go
      {"csi\xc2\x9b" "2J", "csi2J"},                    // C1 CSI (U+009B) dropped
      {"del\x7f", "del"},
      {"bidi\u202Eevil\u2066x\u2069\u200Bz\u061C", "bidievilxz"},
      {"bad\xff\xfe", "bad\uFFFD\uFFFD"},               // not UTF-8: replacement characters
      {"\xe6\xbc", "\uFFFD\uFFFD"},                     // a cut-off sequence too
      {"漢字 e\u0301", "漢字 e\u0301"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_display_text(c.in), c.out) << c.in;
}

TEST(DisplayText, WidthsCountTerminalColumns) {
  struct Case {
    std::string_view text;
    std::size_t width;
  } cases[] = {
      {"", 0}, {"abc", 3}, {"漢字", 4}, {"e\u0301", 1}, {"a\u200D", 1}, {"🙂", 2}, {"ｱ", 1},
      // Format characters drawn as visible signs take a column; invisible ones take none.
      {"\u0600\u06DD", 2}, {"\U000110BD", 1}, {"a\u2060\uFEFF", 1},
      {"\u0915\u093F", 2},  // a spacing vowel sign (कि) is no combining mark: it takes a column
  };
  for (const auto& c : cases) EXPECT_EQ(display_width(c.text), c.width) << c.text;
}

TEST(DisplayText, ClippingNeverSplitsACharacterOrStrandsAMark) {
  struct Case {
    std::string_view text;
    std::size_t columns;
    std::string_view out;
  } cases[] = {
      {"abcdef", 3, "abc"},
      {"ab漢字", 3, "ab"},          // the wide character would straddle the edge
      {"ab漢字", 4, "ab漢"},
      {"e\u0301f", 1, "e\u0301"},  // the combining mark stays with its letter
      {"abc", 0, ""},
      {"漢", 1, ""},
      {"\u0600\u0600\u0600", 2, "\u0600\u0600"},
  };
  for (const auto& c : cases) EXPECT_EQ(clip_to_columns(c.text, c.columns), c.out) << c.text;
}

TEST(DisplayText, LowerCaseIsTheFullMapping) {
  EXPECT_EQ(to_lower_full("Zeta ALPHA"), "zeta alpha");
  EXPECT_EQ(to_lower_full("ÄÖÜ Ω"), "äöü ω");
  EXPECT_EQ(to_lower_full("\u0130"), "i\u0307");  // longer than the capital
  EXPECT_EQ(to_lower_full("ΣΑΣ ΟΔΟΣ. Σ"), "σας οδος. σ");  // final sigma ends a word
}

TEST(Wrap, BreaksBeforeTheWidthAndAtLineFeeds) {
  struct Case {
    std::string_view text;
    std::size_t width;
    std::vector<LineRange> lines;
  } cases[] = {
      {"", 10, {{0, 0}}},
      {"abcd", 5, {{0, 4}}},
      {"abcde", 5, {{0, 4}, {4, 5}}},          // a line never reaches the width
      {"ab\ncd", 10, {{0, 2}, {3, 5}}},
      {"ab\n", 10, {{0, 2}, {3, 3}}},          // a final line feed starts an empty line
      {"a漢字", 4, {{0, 1 + 3}, {4, 7}}},      // a wide character moves whole
      {"abc", 1, {{0, 1}, {1, 2}, {2, 3}}},    // at least one character per line
  };
  for (const auto& c : cases) EXPECT_EQ(wrap_lines(c.text, c.width), c.lines) << c.text;
}

}  // namespace
}  // namespace keplux
