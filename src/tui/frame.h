// One screenful as rows of styled texts, and the bytes that turn the previous screenful into
// the next: only rows that changed are rewritten, so a key press costs a row or two of output.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace keplux {

enum class Style { kPlain, kBold, kBoldCyan, kDim };

struct Span {
  int column = 0;
  Style style = Style::kPlain;
  std::string text;  // cleaned and clipped: safe to send as it is
  bool operator==(const Span&) const = default;
};

struct CursorPosition {
  int row = 0;
  int column = 0;
  bool operator==(const CursorPosition&) const = default;
};

class Frame {
 public:
  Frame(int columns, int rows);

  int columns() const { return columns_; }
  int rows() const { return static_cast<int>(rows_.size()); }

  // Places `text` at (row, column), cleaned of everything the terminal must not see and clipped
  // to `max_columns` and to the screen's right edge. Rows outside the screen are ignored.
  void put(int row, int column, Style style, std::string_view text, std::size_t max_columns);

  // Where the terminal cursor is shown after drawing; none keeps it hidden.
  void show_cursor(CursorPosition at) { cursor_ = at; }

  const std::vector<Span>& row(int index) const { return rows_[static_cast<std::size_t>(index)]; }
  const std::optional<CursorPosition>& cursor() const { return cursor_; }

 private:
  int columns_;
  std::vector<std::vector<Span>> rows_;
  std::optional<CursorPosition> cursor_;
};

// The bytes that draw `next` over `previous` (none: the screen holds nothing we know of, so
// every row is drawn). A row is drawn whole: moved to, attributes reset, cleared to its end, then
// each text in its style. When the changed rows are mostly the previous ones moved by one (a list
// scrolled by an entry), that stretch is scrolled by the terminal first and only the rows that
// still differ are drawn. Nothing at all when nothing changed. With `colour` off, bold cyan is
// plain bold and dim is the faint attribute instead of dark grey.
std::string render_frame(const Frame* previous, const Frame& next, bool colour);

}  // namespace keplux
