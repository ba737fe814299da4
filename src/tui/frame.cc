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

namespace {

// What the screen holds in row `r` once the rows top..bottom (inclusive) have been scrolled by
// `shift` (1: content moved up a row, -1: down a row); a row scrolled in is blank.
const std::vector<Span>* shifted_row(const Frame& previous, int r, int top, int bottom, int shift) {
  static const std::vector<Span> kBlank;
  if (r < top || r > bottom) return &previous.row(r);
  const int from = r + shift;
  return from < top || from > bottom ? &kBlank : &previous.row(from);
}

struct Scroll {
  int top = 0;
  int bottom = -1;
  int shift = 0;  // 0: no scrolling
};

// A list that moves by one entry shifts most of its rows by one. When scrolling the changed
// stretch of the screen by a row leaves fewer rows to draw than drawing them all, that is cheaper:
// a few bytes of scrolling instead of a row's worth of text for each shifted row.
Scroll choose_scroll(const Frame& previous, const Frame& next) {
  int top = -1;
  int bottom = -1;
  int changed = 0;
  for (int r = 0; r < next.rows(); ++r) {
    if (previous.row(r) == next.row(r)) continue;
    if (top < 0) top = r;
    bottom = r;
    ++changed;
  }
  Scroll best;
  if (changed < 4) return best;
  int best_cost = changed - 2;  // scrolling must save at least a couple of rows
  for (int shift : {1, -1}) {
    int cost = 0;
    for (int r = top; r <= bottom; ++r) {
      if (*shifted_row(previous, r, top, bottom, shift) != next.row(r)) ++cost;
    }
    if (cost < best_cost) {
      best_cost = cost;
      best = Scroll{top, bottom, shift};
    }
  }
  return best;
}

}  // namespace

std::string render_frame(const Frame* previous, const Frame& next, bool colour) {
  const bool whole = previous == nullptr || previous->columns() != next.columns() ||
                     previous->rows() != next.rows();
  const Scroll scroll = whole ? Scroll{} : choose_scroll(*previous, next);
  std::string rows;
  if (scroll.shift != 0) {
    // Attributes reset first so the row that comes in is blank in the default colours; then the
    // scrolling region, and at its top a line deleted (the rows move up) or inserted (they move
    // down), and the whole screen as the region again. Deleting and inserting lines works on
    // every VT102-like terminal; the scroll up and down commands (CSI S and T) are ignored by
    // some, the Linux console among them, which left the moved rows stale.
    rows += "\x1b[0m\x1b[";
    rows += std::to_string(scroll.top + 1);
    rows += ';';
    rows += std::to_string(scroll.bottom + 1);
    rows += 'r';
    move_to(rows, scroll.top, 0);
    rows += scroll.shift > 0 ? "\x1b[M\x1b[r" : "\x1b[L\x1b[r";
  }
  for (int r = 0; r < next.rows(); ++r) {
    if (!whole) {
      const std::vector<Span>* shown =
          scroll.shift != 0 ? shifted_row(*previous, r, scroll.top, scroll.bottom, scroll.shift)
                            : &previous->row(r);
      if (*shown == next.row(r)) continue;
    }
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
