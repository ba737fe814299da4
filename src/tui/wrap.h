// Breaking text into screen lines by terminal columns.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace keplux {

struct LineRange {
  std::size_t begin = 0;  // byte offsets into the wrapped text
  std::size_t end = 0;    // excludes the line feed that ended the line, if any
  bool operator==(const LineRange&) const = default;
};

// Lines of `text` for a screen `width` columns wide: a line ends at a line feed, and before a
// character that would bring it to the width or beyond (so a cursor after its last character
// still fits). Every line holds at least one character, whatever the width. Text after a final
// line feed makes a last, empty line. Bytes that are not UTF-8 count as one column.
std::vector<LineRange> wrap_lines(std::string_view text, std::size_t width);

}  // namespace keplux
