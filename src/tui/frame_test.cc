#include "tui/frame.h"

#include <gtest/gtest.h>

#include "tui/tui.h"

namespace keplux {
namespace {

TEST(Frame, PutCleansAndClipsToTheScreen) {
  Frame frame(10, 3);
  frame.put(0, 2, Style::kBold, "\x1b]0;title\x07" "abcdefghij", 100);
  frame.put(1, 0, Style::kPlain, "漢字漢字漢字", 5);
  frame.put(5, 0, Style::kPlain, "off screen", 10);
  frame.put(2, 12, Style::kPlain, "off screen", 10);
  EXPECT_EQ(frame.row(0).at(0).text, "]0;title");  // 8 columns left from column 2
  EXPECT_EQ(frame.row(1).at(0).text, "漢字");
  EXPECT_TRUE(frame.row(2).empty());
}

TEST(Frame, OnlyChangedRowsAreRedrawn) {
  Frame first(20, 4);
  first.put(0, 0, Style::kBold, "header", 20);
  first.put(2, 0, Style::kPlain, "row two", 20);
  const std::string all = render_frame(nullptr, first, true);
  EXPECT_EQ(all,
            "\x1b[?25l"
            "\x1b[1;1H\x1b[0m\x1b[K\x1b[1mheader\x1b[0m"
            "\x1b[2;1H\x1b[0m\x1b[K"
            "\x1b[3;1H\x1b[0m\x1b[Krow two"
            "\x1b[4;1H\x1b[0m\x1b[K");
  EXPECT_EQ(render_frame(&first, first, true), "");

  Frame second = first;
  second.put(3, 4, Style::kDim, "new", 20);
  EXPECT_EQ(render_frame(&first, second, true),
            "\x1b[?25l\x1b[4;1H\x1b[0m\x1b[K\x1b[4;5H\x1b[90mnew\x1b[0m");
  EXPECT_EQ(render_frame(&first, second, false),
            "\x1b[?25l\x1b[4;1H\x1b[0m\x1b[K\x1b[4;5H\x1b[2mnew\x1b[0m");

  // A cursor that moves is redrawn even when no row changed; a new size redraws everything.
  Frame third = second;
  third.show_cursor({1, 3});
  EXPECT_EQ(render_frame(&second, third, true), "\x1b[?25l\x1b[2;4H\x1b[?25h");
  Frame bigger(21, 4);
  EXPECT_EQ(render_frame(&third, bigger, true).size(), render_frame(nullptr, bigger, true).size());
}

TEST(Frame, ColourOnlyWhereAllowed) {
  struct Case {
    const char* no_color;
    const char* term;
    bool colour;
  } cases[] = {
      {nullptr, "xterm-256color", true}, {"", "xterm", true},     {"1", "xterm", false},
      {nullptr, nullptr, false},         {nullptr, "", false},    {nullptr, "dumb", false},
      {nullptr, "vt100", false},         {nullptr, "linux", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(colour_allowed(c.no_color, c.term), c.colour)
        << (c.no_color ? c.no_color : "(unset)") << " " << (c.term ? c.term : "(unset)");
  }
}

}  // namespace
}  // namespace keplux
