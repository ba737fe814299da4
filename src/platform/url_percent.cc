// Percent-encode sets and percent-encoding and decoding of URL components.

#include "platform/ascii.h"
#include "platform/url.h"
#include "platform/url_internal.h"

namespace keplux {
namespace {

// The extra members each set adds to the one it builds on.
bool adds_fragment(unsigned char c) {
  // Together with the control and non-ASCII bytes that in_encode_set checks first, these five make
  // up the fragment set; no other set builds on it.
  return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
}
bool adds_query(unsigned char c) {
  return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
}
bool adds_path(unsigned char c) {
  return c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
}
bool adds_userinfo(unsigned char c) {
  // The range '[' to '^' takes '[', '\\', ']' and '^'; userinfo builds on path, which builds on
  // query.
  return c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || (c >= '[' && c <= '^') ||
         c == '|';
}
bool adds_component(unsigned char c) {
  // '$' to '&' includes '%', so encoding with kComponent turns an existing "%" into "%25".
  return (c >= '$' && c <= '&') || c == '+' || c == ',';
}
bool adds_form(unsigned char c) {
  // '\'' to ')' takes the apostrophe and both parentheses; '*' is left out, so it passes through
  // unencoded.
  return c == '!' || (c >= '\'' && c <= ')') || c == '~';
}

}  // namespace

bool in_encode_set(unsigned char c, PercentEncodeSet set) {
  // Controls, DEL and every byte of a multi-byte UTF-8 sequence are in every set, so a character
  // such as the snowman is encoded byte by byte.
  if (c < 0x20 || c > 0x7e) return true;
  switch (set) {
    case PercentEncodeSet::kC0Control:
      return false;
    case PercentEncodeSet::kFragment:
      return adds_fragment(c);
    case PercentEncodeSet::kQuery:
      return adds_query(c);
    case PercentEncodeSet::kSpecialQuery:
      return adds_query(c) || c == '\'';
    case PercentEncodeSet::kPath:
      return adds_query(c) || adds_path(c);
    case PercentEncodeSet::kUserinfo:
      return adds_query(c) || adds_path(c) || adds_userinfo(c);
    case PercentEncodeSet::kComponent:
      return adds_query(c) || adds_path(c) || adds_userinfo(c) || adds_component(c);
    case PercentEncodeSet::kFormUrlencoded:
      return adds_query(c) || adds_path(c) || adds_userinfo(c) || adds_component(c) ||
             adds_form(c);
  }
  // Reached only for a value outside the enumerators, which is then encoded.
  return true;
}

void append_percent_encoded(std::string& out, unsigned char c, PercentEncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  if (in_encode_set(c, set)) {
    out += '%';
    // High nibble first in uppercase hex: 0xE2 gives "%E2".
    out += kHex[c >> 4];
    out += kHex[c & 0xf];
  } else {
    out += static_cast<char>(c);
  }
}

std::string percent_encode(std::string_view text, PercentEncodeSet set) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) append_percent_encoded(out, static_cast<unsigned char>(c), set);
  return out;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Requires both hex digits to exist, so "%4" at the end or "%zz" is copied literally instead
    // of being rejected.
    if (text[i] == '%' && i + 2 < text.size() && hex_digit_value(text[i + 1]) >= 0 &&
        hex_digit_value(text[i + 2]) >= 0) {
      // For example "%2f" gives 2*16+15 = 47, which is '/'; "%00" yields a NUL byte, and '+' is
      // never turned into a space.
      out += static_cast<char>(hex_digit_value(text[i + 1]) * 16 + hex_digit_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace keplux
