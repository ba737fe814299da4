/*
 * Base64 encoding over a chosen alphabet with or without padding, and a strict decoder for the
 * standard alphabet with padding. Encoding packs three bytes at a time into four six-bit letters.
 * Decoding looks each letter up in a reverse table and refuses any text the padded encoder
 * wouldn't have produced.
 */
#include "platform/base64.h"

#include <array>
#include <cstdint>

namespace keplux {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> make_reverse() {
  std::array<std::int8_t, 256> table{};
  // Every byte outside the alphabet, '=' included, maps to -1, so one lookup both decodes and
  // rejects.
  for (auto& v : table) v = -1;
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return table;
}
constexpr auto kReverse = make_reverse();

}  // namespace

namespace {

// Standard Base64 with padding, or the URL-safe alphabet without it.
std::string encode(std::string_view bytes, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t n = (static_cast<unsigned char>(bytes[i]) << 16) |
                      (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                      static_cast<unsigned char>(bytes[i + 2]);
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += alphabet[(n >> 6) & 63];
    out += alphabet[n & 63];
  }
  std::size_t rest = bytes.size() - i;
  // One leftover byte gives two letters and two give three. For example, "f" (0x66) makes n =
  // 0x660000, which yields the letters 'Z' and 'g' followed by "==".
  if (rest) {
    std::uint32_t n = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    if (rest == 2) out += alphabet[(n >> 6) & 63];
    if (pad) out.append(rest == 2 ? 1 : 2, '=');
  }
  return out;
}

}  // namespace

std::string base64_encode(std::string_view bytes) { return encode(bytes, kAlphabet, true); }

std::string base64url_encode(std::string_view bytes) {
  return encode(bytes, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", false);
}

std::optional<std::string> base64_decode(std::string_view text) {
  // Empty text passes this check and decodes to an empty string.
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    // Padding may only fill the end of the last group: "xx==" or "xxx=".
    int padding = 0;
    // An '=' in an earlier group, or before the counted padding, isn't skipped here and fails the
    // table lookup below.
    if (last && text[i + 3] == '=') padding = text[i + 2] == '=' ? 2 : 1;
    std::uint32_t n = 0;
    for (int k = 0; k < 4 - padding; ++k) {
      int v = kReverse[static_cast<unsigned char>(text[i + k])];
      if (v < 0) return std::nullopt;
      n = (n << 6) | static_cast<std::uint32_t>(v);
    }
    if (padding == 2) {
      // Two letters carry 12 bits for one byte. "Zg==" gives n = 25*64+32 = 0x660, whose low four
      // bits are zero, so the byte is 0x66. "Zh==" gives 0x661 and is refused.
      if (n & 0xf) return std::nullopt;  // bits that no byte uses
      out += static_cast<char>(n >> 4);
    } else if (padding == 1) {
      if (n & 0x3) return std::nullopt;
      out += static_cast<char>(n >> 10);
      out += static_cast<char>((n >> 2) & 0xff);
    } else {
      out += static_cast<char>(n >> 16);
      out += static_cast<char>((n >> 8) & 0xff);
      out += static_cast<char>(n & 0xff);
    }
  }
  return out;
}

}  // namespace keplux
