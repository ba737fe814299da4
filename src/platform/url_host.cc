// Host parsing for URLs: bracketed IPv6 addresses, IPv4 addresses in every form the URL
// standard accepts (decimal, octal and hexadecimal parts, fewer than four parts), opaque
// hosts of non-special schemes, and domains, which go through IDNA when they are not ASCII.

#include <idn2.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "platform/ascii.h"
#include "platform/url_internal.h"

namespace keplux {
namespace {

// The forbidden host code points. '%' is not among them, so an opaque host may hold escapes;
// parse_opaque_host rejects every byte listed here.
bool is_forbidden_host_char(unsigned char c) {
  switch (c) {
    case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':':
    case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// Checked on the final ASCII domain, so an escape that percent-decoding turned into a control byte
// or a '%' still makes the host fail.
bool is_forbidden_domain_char(unsigned char c) {
  return is_forbidden_host_char(c) || c <= 0x1f || c == '%' || c == 0x7f;
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Strict UTF-8 check (no overlongs, no surrogates, nothing above U+10FFFF). A host whose
// decoded bytes fail it would turn into U+FFFD, which IDNA refuses anyway.
bool is_valid_utf8(std::string_view s) {
  // Lead bytes 0xc2 to 0xdf, 0xe0 to 0xef and 0xf0 to 0xf4 fix the sequence length, and
  // continuation bytes must be 10xxxxxx. For example ED A0 80 decodes to 0xD800, a surrogate, and
  // fails; a sequence cut short by the end of the string fails too.
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t len;
    std::uint32_t cp;
    if (c < 0x80) { ++i; continue; }
    if (c >= 0xc2 && c <= 0xdf) { len = 2; cp = c & 0x1f; }
    else if (c >= 0xe0 && c <= 0xef) { len = 3; cp = c & 0x0f; }
    else if (c >= 0xf0 && c <= 0xf4) { len = 4; cp = c & 0x07; }
    else return false;
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3f);
    }
    if ((len == 3 && (cp < 0x800 || (cp >= 0xd800 && cp <= 0xdfff))) ||
        (len == 4 && (cp < 0x10000 || cp > 0x10ffff)))
      return false;
    i += len;
  }
  return true;
}

// --- IPv4 ---------------------------------------------------------------------------------

// One part of an IPv4 address; numbers too large for any part saturate so that the caller
// still sees them as out of range.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
  // A "0x" or "0X" prefix selects hexadecimal and any other leading '0' with more after it selects
  // octal, so "010" is 8 and "09" fails; a bare "0x" counts as zero. Capping at 2^40 - 1 keeps
  // value * 16 inside 64 bits while staying above every part's limit, which is at most 2^32.
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    radix = 8;
  }
  if (s.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : s) {
    int d = hex_digit_value(c);
    if (d < 0 || d >= radix) return std::nullopt;
    value = value * radix + d;
    if (value > 0xffffffffffULL) value = 0xffffffffffULL;
  }
  return value;
}

// Always returns at least one part: "" gives one empty part, and "a..b." gives "a", "", "b", "".
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

// True when the last label (ignoring one trailing empty label) is a number, which makes the
// whole host an IPv4 address or a failure.
bool ends_in_a_number(std::string_view domain) {
  // For "example.com." the trailing empty label is ignored and "com" is no number; for "a.1" or
  // "a.0x10" the last label counts, so the host must then parse as IPv4.
  auto parts = split_dots(domain);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty()) {
    bool all_digits = true;
    for (char c : last) all_digits = all_digits && is_ascii_digit(c);
    if (all_digits) return true;
  }
  return parse_ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view input) {
  auto parts = split_dots(input);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  const std::uint64_t limit = 1ULL << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t ipv4 = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += std::to_string((ipv4 >> shift) & 0xff);
    if (shift) out += '.';
  }
  return out;
}

// --- IPv6 ---------------------------------------------------------------------------------

std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view in) {
  // Follows the URL standard's IPv6 parser: `compress` is the piece index where "::" appeared, and
  // the pieces read after it are moved to the end once the whole input is read.
  std::array<std::uint16_t, 8> address{};
  int piece = 0;
  int compress = -1;
  std::size_t p = 0;
  auto at = [&](std::size_t i) -> int { return i < in.size() ? static_cast<unsigned char>(in[i]) : -1; };
  // A leading ':' must begin "::"; a lone one fails.
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    compress = ++piece;
  }
  while (at(p) != -1) {
    if (piece == 8) return std::nullopt;
    // A ':' here is the second colon of "::", since a single colon after a piece is consumed
    // below; a second "::" fails.
    if (at(p) == ':') {
      if (compress != -1) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    int value = 0, length = 0;
    // At most four hex digits make a piece; a fifth makes the input fail below.
    while (length < 4 && at(p) != -1 && hex_digit_value(static_cast<char>(at(p))) >= 0) {
      value = value * 16 + hex_digit_value(static_cast<char>(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      // An embedded IPv4 address fills the last two pieces.
      if (length == 0) return std::nullopt;
      // Rewinds to reread those digits as the first decimal IPv4 number; the two pieces it fills
      // must both fit, hence piece at most 6.
      p -= length;
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (at(p) != -1) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) ++p;
          else return std::nullopt;
        }
        if (at(p) == -1 || !is_ascii_digit(static_cast<char>(at(p)))) return std::nullopt;
        // A number may not have a leading zero ("01" fails, "0" alone is allowed) and must stay at
        // most 255.
        while (at(p) != -1 && is_ascii_digit(static_cast<char>(at(p)))) {
          int number = at(p) - '0';
          if (ipv4_piece == -1) ipv4_piece = number;
          else if (ipv4_piece == 0) return std::nullopt;
          else ipv4_piece = ipv4_piece * 10 + number;
          if (ipv4_piece > 255) return std::nullopt;
          ++p;
        }
        // Two numbers fill one piece, the first as the high byte: "1.2" gives 0x0102.
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (at(p) == ':') {
      ++p;
      // A colon at the very end, as in "1:2:", fails.
      if (at(p) == -1) return std::nullopt;
    } else if (at(p) != -1) {
      return std::nullopt;
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  // For "1::2", address starts as 1, 2, 0..., piece is 2 and compress 1, so one swap moves 2 into
  // index 7, giving 1, 0, 0, 0, 0, 0, 0, 2.
  if (compress != -1) {
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

// best_len starts at 1 so a lone zero piece is never compressed, and the strict '>' keeps the
// first of equal runs: 1, 0, 0, 0, 0, 0, 0, 2 gives "[1::2]".
std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address) {
  // Compress the first longest run of two or more zero pieces.
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (address[i] != 0) { ++i; continue; }
    int j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best_len) { best = i; best_len = j - i; }
    i = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    if (i == best) {
      out += (i == 0) ? "::" : ":";
      ignore0 = true;
      continue;
    }
    std::string piece;
    std::uint16_t v = address[i];
    // Hex digits without leading zeros, in lower case.
    do { piece.insert(piece.begin(), kHex[v & 0xf]); v >>= 4; } while (v);
    out += piece;
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

// Rejects any forbidden host byte, then escapes only the C0 control percent-encode set, so '%'
// escapes pass through unchanged.
std::optional<std::string> parse_opaque_host(std::string_view input) {
  for (char c : input) {
    if (is_forbidden_host_char(static_cast<unsigned char>(c))) return std::nullopt;
  }
  return percent_encode(input, PercentEncodeSet::kC0Control);
}

// Hands the buffer that idn2_to_ascii_8z allocated back to libidn2.
struct IdnFree {
  void operator()(char* p) const { idn2_free(p); }
};

}  // namespace

std::optional<std::string> domain_to_ascii(std::string_view domain) {
  // An all-ASCII domain, "xn--" labels included, is only lower-cased: as in browsers, a
  // label that is not valid Punycode does not make the URL invalid.
  bool plain = true;
  for (char c : domain) plain = plain && static_cast<unsigned char>(c) < 0x80;
  std::string result;
  if (plain) {
    result.reserve(domain.size());
    for (char c : domain) result += ascii_lower(c);
  } else {
    // idn2_to_ascii_8z reads a zero-terminated string, so an embedded NUL would cut the domain
    // short; such input fails instead.
    if (!is_valid_utf8(domain) || domain.find('\0') != std::string_view::npos) {
      return std::nullopt;
    }
    std::string input(domain);
    char* raw = nullptr;
    int rc = idn2_to_ascii_8z(input.c_str(), &raw, IDN2_NONTRANSITIONAL);
    std::unique_ptr<char, IdnFree> out(raw);
    if (rc != IDN2_OK || !out) return std::nullopt;
    result = out.get();
  }
  // An empty result fails, and so does any forbidden domain byte left, such as the space in "a b".
  if (result.empty()) return std::nullopt;
  for (char c : result) {
    if (is_forbidden_domain_char(static_cast<unsigned char>(c))) return std::nullopt;
  }
  return result;
}

// Brackets mean IPv6; otherwise non-special schemes get an opaque host, and special ones are
// percent-decoded, passed through domain_to_ascii and, when the last label is a number, must be
// IPv4. So "%41.com" gives "a.com", while "example.123" fails because "example" is no IPv4 number.
std::optional<std::string> parse_host(std::string_view input, bool opaque) {
  if (!input.empty() && input.front() == '[') {
    // A lone "[" fails here; "[]" fails in parse_ipv6, which finds no pieces.
    if (input.back() != ']' || input.size() < 2) return std::nullopt;
    auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return std::nullopt;
    return serialize_ipv6(*address);
  }
  if (opaque) return parse_opaque_host(input);
  auto ascii = domain_to_ascii(percent_decode(input));
  if (!ascii) return std::nullopt;
  if (ends_in_a_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

}  // namespace keplux
