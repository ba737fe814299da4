#include "tui/frame.h"

#include <algorithm>

#include "tui/display_text.h"

namespace keplux {
namespace {

std::string_view sgr(Style style, bool colour) {
  switch (style) {
    case Style::kPlain: return "";
    case Style::kBold: return "\x1b[1m";
    case Style::kBoldCyan: return colour ? "\x1b[1;36m" : "\x1b[1m";
    case Style::kDim: return colour ? "\x1b[90m" : "\x1b[2m";
  }
  return "";
}

void move_to(std::string& out, int row, int column) {
  out += "\x1b[";
  out += std::to_string(row + 1);
  out += ';';
  out += std::to_string(column + 1);
  out += 'H';
}

}  // namespace

Frame::Frame(int columns, int rows)
    : columns_(std::max(columns, 0)), rows_(static_cast<std::size_t>(std::max(rows, 0))) {}

void Frame::put(int row, int column, Style style, std::string_view text, std::size_t max_columns) {
  if (row < 0 || row >= rows() || column < 0 || column >= columns_) return;
  max_columns = std::min(max_columns, static_cast<std::size_t>(columns_ - column));
  std::string shown = clip_to_columns(clean_display_text(text), max_columns);
  if (shown.empty()) return;
  auto& spans = rows_[static_cast<std::size_t>(row)];
  spans.push_back(Span{column, style, std::move(shown)});
  std::stable_sort(spans.begin(), spans.end(),
                   [](const Span& a, const Span& b) { return a.column < b.column; });
}

std::string render_frame(const Frame* previous, const Frame& next, bool colour) {
  const bool whole = previous == nullptr || previous->columns() != next.columns() ||
                     previous->rows() != next.rows();
  std::string rows;
  for (int r = 0; r < next.rows(); ++r) {
    if (!whole && previous->row(r) == next.row(r)) continue;
    move_to(rows, r, 0);
    rows += "\x1b[0m\x1b[K";
    for (const Span& span : next.row(r)) {
      if (span.column > 0) move_to(rows, r, span.column);
      rows += sgr(span.style, colour);
      rows += span.text;
      if (span.style != Style::kPlain) rows += "\x1b[0m";
    }
  }
  const bool cursor_same = !whole && previous->cursor() == next.cursor();
  if (rows.empty() && cursor_same) return {};

  std::string out = "\x1b[?25l";  // hidden while drawing
  out += rows;
  if (const auto& at = next.cursor()) {
    move_to(out, at->row, at->column);
    out += "\x1b[?25h";
  }
  return out;
}

}  // namespace keplux
