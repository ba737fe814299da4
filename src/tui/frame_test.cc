#include "tui/frame.h"

#include <gtest/gtest.h>

#include "tui/display_text.h"
#include "tui/tui.h"

#include <optional>
#include <vector>

#include "platform/utf8.h"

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

// Just enough of a terminal to replay what render_frame writes: cursor moves, clearing to the
// end of a line, a scrolling region with lines inserted and deleted in it, and text (a wide
// character takes two cells). Attributes are ignored; cells hold characters. With
// `scroll_commands` off it ignores the scroll up and down commands (CSI S and T), as the Linux
// console does.
class ScreenModel {
 public:
  ScreenModel(int columns, int rows, bool scroll_commands = true)
      : columns_(columns),
        cells_(static_cast<std::size_t>(rows), blank_row()),
        bottom_(rows - 1),
        scroll_commands_(scroll_commands) {}

  void apply(std::string_view bytes) {
    std::size_t pos = 0;
    while (pos < bytes.size()) {
      if (bytes[pos] == '\x1b') {
        std::size_t end = pos + 2;
        while (end < bytes.size() && !(bytes[end] >= 0x40 && bytes[end] <= 0x7E)) ++end;
        sequence(bytes.substr(pos + 2, end - pos - 2), bytes[end]);
        pos = end + 1;
        continue;
      }
      std::size_t after = pos;
      const char32_t c = next_code_point(bytes, after).value_or(U'?');
      const int w = char_columns(c);
      if (w == 0) {
        if (col_ > 0) cells_[row_][col_ - 1] += std::string(bytes.substr(pos, after - pos));
      } else if (col_ < columns_) {
        cells_[row_][col_] = std::string(bytes.substr(pos, after - pos));
        if (w == 2 && col_ + 1 < columns_) cells_[row_][col_ + 1] = "";
        col_ += w;
      }
      pos = after;
    }
  }

  std::string text() const {
    std::string out;
    for (const auto& row : cells_) {
      std::string line;
      for (const auto& cell : row) line += cell;
      while (!line.empty() && line.back() == ' ') line.pop_back();
      out += line + "\n";
    }
    return out;
  }

 private:
  std::vector<std::string> blank_row() const {
    return std::vector<std::string>(static_cast<std::size_t>(columns_), " ");
  }

  void sequence(std::string_view params, char final_byte) {
    if (!params.empty() && params[0] == '?') return;  // cursor shown or hidden
    std::vector<int> n;
    int value = -1;
    for (char c : params) {
      if (c == ';') {
        n.push_back(value);
        value = -1;
      } else {
        value = (value < 0 ? 0 : value * 10) + (c - '0');
      }
    }
    n.push_back(value);
    const int rows = static_cast<int>(cells_.size());
    switch (final_byte) {
      case 'H':
        row_ = static_cast<std::size_t>(std::max(n[0], 1) - 1);
        col_ = n.size() > 1 ? std::max(n[1], 1) - 1 : 0;
        break;
      case 'K':
        for (int c = col_; c < columns_; ++c) cells_[row_][static_cast<std::size_t>(c)] = " ";
        break;
      case 'r':
        top_ = n[0] > 0 ? n[0] - 1 : 0;
        bottom_ = n.size() > 1 && n[1] > 0 ? n[1] - 1 : rows - 1;
        row_ = 0;
        col_ = 0;
        break;
      case 'S':
        if (!scroll_commands_) break;
        cells_.erase(cells_.begin() + top_);
        cells_.insert(cells_.begin() + bottom_, blank_row());
        break;
      case 'T':
        if (!scroll_commands_) break;
        cells_.erase(cells_.begin() + bottom_);
        cells_.insert(cells_.begin() + top_, blank_row());
        break;
      case 'L':  // insert lines at the cursor row; those pushed past the region's bottom go
      case 'M':  // delete lines at the cursor row; blank ones come in at the region's bottom
        if (static_cast<int>(row_) < top_ || static_cast<int>(row_) > bottom_) break;
        for (int i = 0; i < std::max(n[0], 1); ++i) {
          if (final_byte == 'L') {
            cells_.erase(cells_.begin() + bottom_);
            cells_.insert(cells_.begin() + static_cast<int>(row_), blank_row());
          } else {
            cells_.erase(cells_.begin() + static_cast<int>(row_));
            cells_.insert(cells_.begin() + bottom_, blank_row());
          }
        }
        col_ = 0;
        break;
      default:
        break;  // attributes
    }
  }

  int columns_;
  std::vector<std::vector<std::string>> cells_;
  std::size_t row_ = 0;
  int col_ = 0;
  int top_ = 0;
  int bottom_ = 0;
  bool scroll_commands_ = true;
};

TEST(Frame, DiffsReplayToTheFullPicture) {
  // A list of 40 entries moved through like a user would, beside a pane and under a header;
  // after every step the replayed diff must show exactly what a full redraw shows, on terminals
  // with and without the scroll up and down commands.
  for (const bool scroll_commands : {true, false})
  for (const auto& [columns, rows] : {std::pair{60, 20}, std::pair{100, 30}}) {
    auto frame_for = [&, columns = columns, rows = rows](int focus) {
      Frame f(columns, rows);
      f.put(1, 2, Style::kBold, "› Keplux / Apps", 50);
      const int shown = rows - 10;
      const int first = focus < shown ? 0 : focus - shown + 1;
      for (int i = 0; i < shown; ++i) {
        const int entry = first + i;
        f.put(5 + i, 2, entry == focus ? Style::kBoldCyan : Style::kPlain,
              std::string(entry == focus ? ">" : " ") + "  应用 " + std::to_string(entry), 20);
      }
      f.put(5, 30, Style::kBold, "https://app" + std::to_string(focus) + ".keplux.app/", 29);
      f.put(rows - 2, 2, Style::kDim, "↑↓ browse · q quit", 40);
      return f;
    };
    SCOPED_TRACE(scroll_commands ? "with scroll commands" : "without scroll commands");
    ScreenModel screen(columns, rows, scroll_commands);
    std::optional<Frame> shown;
    std::size_t scrolled_bytes = 0;
    for (int focus : {0, 1, 2, 15, 25, 26, 27, 26, 39, 38, 37, 20, 19, 10, 9, 0}) {
      Frame next = frame_for(focus);
      const std::string diff = render_frame(shown ? &*shown : nullptr, next, true);
      screen.apply(diff);
      ScreenModel full(columns, rows);
      full.apply(render_frame(nullptr, next, true));
      ASSERT_EQ(screen.text(), full.text()) << columns << "x" << rows << " focus " << focus;
      if (focus == 27 && shown) scrolled_bytes = diff.size();
      shown = std::move(next);
    }
    // A move that scrolls the list costs a few rows, not the whole list.
    EXPECT_LT(scrolled_bytes, render_frame(nullptr, frame_for(27), true).size() / 3);
  }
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
