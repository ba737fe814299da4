/*
 * Scans the text once, decoding each code point and adding its columns from char_columns; a byte
 * that does not decode advances one byte and counts one column.
 */
#include "tui/wrap.h"

#include "platform/utf8.h"
#include "tui/display_text.h"

namespace keplux {

std::vector<LineRange> wrap_lines(std::string_view text, std::size_t width) {
  std::vector<LineRange> lines;
  std::size_t begin = 0;
  std::size_t used = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (text[pos] == '\n') {
      lines.push_back({begin, pos});
      begin = ++pos;
      used = 0;
      continue;
    }
    std::size_t after = pos;
    auto c = next_code_point(text, after);
    if (!c) after = pos + 1;
    const auto w = static_cast<std::size_t>(c ? char_columns(*c) : 1);
    // The line breaks when it would reach the width, not only exceed it, and pos > begin keeps one
    // character per line; with width 3, "abc" gives {0,2} and {2,3}.
    if (used + w >= width && pos > begin) {
      lines.push_back({begin, pos});
      begin = pos;
      used = 0;
    }
    used += w;
    pos = after;
  }
  lines.push_back({begin, text.size()});
  return lines;
}

}  // namespace keplux
