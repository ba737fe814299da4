// ASCII-only text rules for protocol text (header names, schemes, tokens): no locale, no UTF-8.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace keplux {

inline char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

inline std::string ascii_lowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

inline bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// How many leading bytes of `text` are printable ASCII (0x20 to 0x7E) other than `a` and `b`:
// where a scan of JSON strings or header values must stop and look closer. Takes eight bytes
// at a time while none of them is such a byte, then goes byte by byte to the exact place.
inline std::size_t plain_ascii_run(std::string_view text, char a, char b) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  const std::uint64_t all_a = kOnes * static_cast<unsigned char>(a);
  const std::uint64_t all_b = kOnes * static_cast<unsigned char>(b);
  // Each is non-zero exactly when some byte of the word is of its kind (a borrow or carry may
  // mark a later byte as well, which only stops the fast steps early).
  auto has_zero = [](std::uint64_t w) { return (w - kOnes) & ~w & kHigh; };
  std::size_t pos = 0;
  while (text.size() - pos >= 8) {
    std::uint64_t w;
    std::memcpy(&w, text.data() + pos, 8);
    const std::uint64_t below_space = (w - kOnes * 0x20) & ~w & kHigh;
    const std::uint64_t above_tilde = ((w + kOnes) | w) & kHigh;
    if ((below_space | above_tilde | has_zero(w ^ all_a) | has_zero(w ^ all_b)) != 0) break;
    pos += 8;
  }
  while (pos < text.size()) {
    const auto c = static_cast<unsigned char>(text[pos]);
    if (c < 0x20 || c > 0x7E || c == static_cast<unsigned char>(a) ||
        c == static_cast<unsigned char>(b)) {
      break;
    }
    ++pos;
  }
  return pos;
}

// The value of a hexadecimal digit of either case; -1 for any other character.
inline int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Each byte as two lower-case hexadecimal digits.
inline std::string lower_hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
  return out;
}

// Spaces and tabs (HTTP's optional white space) removed from both ends.
inline std::string_view trim_spaces_and_tabs(std::string_view text) {
  auto space = [](char c) { return c == ' ' || c == '\t'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

// An HTTP token character: letters, digits and !#$%&'*+-.^_`|~.
inline bool is_token_char(char ch) {
  unsigned char c = static_cast<unsigned char>(ch);
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(ch) != std::string_view::npos;
}

// A header field name: one or more token characters.
inline bool is_header_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!is_token_char(c)) return false;
  }
  return true;
}

}  // namespace keplux
