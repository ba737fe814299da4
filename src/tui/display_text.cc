#include "tui/display_text.h"

#include <utf8proc.h>

#include <vector>

#include "platform/utf8.h"

namespace keplux {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

void append_utf8(std::string& out, char32_t c) {
  utf8proc_uint8_t bytes[4];
  const auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(c), bytes);
  out.append(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(n));
}

// The next character, or U+FFFD for one byte that does not start a valid sequence.
char32_t next_char(std::string_view text, std::size_t& pos) {
  if (auto c = next_code_point(text, pos)) return *c;
  ++pos;
  return kReplacement;
}

bool is_cased(char32_t c) {
  const auto category = utf8proc_category(static_cast<utf8proc_int32_t>(c));
  return category == UTF8PROC_CATEGORY_LU || category == UTF8PROC_CATEGORY_LL ||
         category == UTF8PROC_CATEGORY_LT;
}

// Characters that do not break a word for casing: marks, format characters, modifiers and the
// in-word punctuation (apostrophes, periods, colons, middle dots).
bool is_case_ignorable(char32_t c) {
  switch (c) {
    case '\'': case '.': case ':': case '^': case '`': case 0x00B7: case 0x2018: case 0x2019:
    case 0x2024: case 0x2027:
      return true;
    default:
      break;
  }
  const auto category = utf8proc_category(static_cast<utf8proc_int32_t>(c));
  return category == UTF8PROC_CATEGORY_MN || category == UTF8PROC_CATEGORY_ME ||
         category == UTF8PROC_CATEGORY_CF || category == UTF8PROC_CATEGORY_LM ||
         category == UTF8PROC_CATEGORY_SK;
}

// Capital sigma ends a word when a cased letter comes before it and none right after it
// (case-ignorable characters skipped both ways); it then lower-cases to the final form.
bool sigma_ends_word(const std::vector<char32_t>& chars, std::size_t at) {
  bool before = false;
  for (std::size_t i = at; i-- > 0;) {
    if (is_case_ignorable(chars[i])) continue;
    before = is_cased(chars[i]);
    break;
  }
  if (!before) return false;
  for (std::size_t i = at + 1; i < chars.size(); ++i) {
    if (is_case_ignorable(chars[i])) continue;
    return !is_cased(chars[i]);
  }
  return true;
}

}  // namespace

std::string encode_utf8(char32_t c) {
  std::string out;
  append_utf8(out, c);
  return out;
}

bool is_unshown_char(char32_t c) {
  return is_control_code_point(c) || c == 0x061C || (c >= 0x200B && c <= 0x200F) ||
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

std::string clean_display_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const unsigned char byte = text[pos];
    if (byte >= 0x20 && byte < 0x7F) {  // printable ASCII, the common case
      out += static_cast<char>(byte);
      ++pos;
      continue;
    }
    const char32_t c = next_char(text, pos);
    if (c == '\t') {
      out += ' ';
    } else if (!is_unshown_char(c)) {
      append_utf8(out, c);
    }
  }
  return out;
}

int char_columns(char32_t c) {
  if (c < 0x7F) return 1;
  const auto code = static_cast<utf8proc_int32_t>(c);
  const int width = utf8proc_charwidth(code);
  if (width > 0) return width > 2 ? 2 : width;
  // Nothing is drawn for combining marks (they join the character before) nor for the
  // default-ignorable characters. Other characters the table calls zero-width, such as the
  // Arabic number sign U+0600 and the other signs that span the digits after them, terminals
  // draw as a visible sign a column wide: counted as nothing, a line of them ran past the
  // screen's edge and wrapped over the rows below.
  const auto category = utf8proc_category(code);
  if (category == UTF8PROC_CATEGORY_MN || category == UTF8PROC_CATEGORY_ME ||
      utf8proc_get_property(code)->ignorable) {
    return 0;
  }
  return 1;
}

std::size_t display_width(std::string_view cleaned) {
  std::size_t width = 0;
  std::size_t pos = 0;
  while (pos < cleaned.size()) width += static_cast<std::size_t>(char_columns(next_char(cleaned, pos)));
  return width;
}

std::string clip_to_columns(std::string_view cleaned, std::size_t columns) {
  std::size_t width = 0;
  std::size_t pos = 0;
  while (pos < cleaned.size()) {
    std::size_t after = pos;
    const auto w = static_cast<std::size_t>(char_columns(next_char(cleaned, after)));
    if (width + w > columns) break;
    width += w;
    pos = after;
  }
  return std::string(cleaned.substr(0, pos));
}

std::string to_lower_full(std::string_view text) {
  std::vector<char32_t> chars;
  chars.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) chars.push_back(next_char(text, pos));
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < chars.size(); ++i) {
    const char32_t c = chars[i];
    if (c < 0x80) {
      out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
    } else if (c == 0x0130) {
      // The one unconditional mapping longer than a character: capital I with dot above
      // becomes i and a combining dot above.
      out += "i\xCC\x87";
    } else if (c == 0x03A3) {
      append_utf8(out, sigma_ends_word(chars, i) ? 0x03C2 : 0x03C3);
    } else {
      append_utf8(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c))));
    }
  }
  return out;
}

}  // namespace keplux
