/*
 * Looks up headers by case-insensitive name, rejects field values with control characters, and
 * reads a single agreed Content-Length. Each function scans the list in order and leaves it
 * unchanged.
 */
#include "http/headers.h"

#include <charconv>
#include <string_view>

#include "platform/ascii.h"

namespace keplux {
const std::string* find_header(const HeaderList& headers, std::string_view name) {
  for (const Header& h : headers) {
    if (equals_ignoring_ascii_case(h.name, name)) return &h.value;
  }
  return nullptr;
}

bool is_valid_header_value(std::string_view value) {
  value.remove_prefix(plain_ascii_run(value, '\0', '\0'));
  for (unsigned char c : value) {
    if (c == '\t' || c >= 0x80) continue;
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

std::optional<std::uint64_t> declared_content_length(const HeaderList& headers) {
  const std::string* found = nullptr;
  for (const Header& h : headers) {
    if (!equals_ignoring_ascii_case(h.name, "content-length")) continue;
    // Repeated Content-Length headers are accepted only when every value is byte-for-byte
    // identical: "5" twice gives 5, while "5" then "6" gives nothing.
    if (found != nullptr && *found != h.value) return std::nullopt;
    found = &h.value;
  }
  if (found == nullptr || found->empty()) return std::nullopt;
  std::uint64_t n = 0;
  const char* end = found->data() + found->size();
  auto [ptr, ec] = std::from_chars(found->data(), end, n);
  // Rejects trailing characters ("12a" stops at 'a'), a sign ("-1"), and anything above 2^64−1,
  // which from_chars reports as out of range.
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return n;
}

}  // namespace keplux
