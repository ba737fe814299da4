#include "tui/display_text.h"

#include <utf8proc.h>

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
  const int width = utf8proc_charwidth(static_cast<utf8proc_int32_t>(c));
  return width < 0 ? 0 : width > 2 ? 2 : width;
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
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const unsigned char byte = text[pos];
    if (byte < 0x80) {
      out += static_cast<char>(byte >= 'A' && byte <= 'Z' ? byte + ('a' - 'A') : byte);
      ++pos;
      continue;
    }
    const char32_t c = next_char(text, pos);
    // The one unconditional lower-case mapping that is longer than a character: capital I with
    // dot above becomes i followed by a combining dot above.
    if (c == 0x0130) {
      out += "i\xCC\x87";
    } else {
      append_utf8(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c))));
    }
  }
  return out;
}

}  // namespace keplux
