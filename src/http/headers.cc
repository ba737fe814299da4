#include "http/headers.h"

#include <charconv>
#include <string_view>

namespace keplux {
namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_tchar(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

bool header_name_equals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

const std::string* find_header(const HeaderList& headers, std::string_view name) {
  for (const Header& h : headers) {
    if (header_name_equals(h.name, name)) return &h.value;
  }
  return nullptr;
}

bool is_valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (!is_tchar(c)) return false;
  }
  return true;
}

bool is_valid_header_value(std::string_view value) {
  for (unsigned char c : value) {
    if (c == '\t' || c >= 0x80) continue;
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

std::optional<std::uint64_t> declared_content_length(const HeaderList& headers) {
  const std::string* found = nullptr;
  for (const Header& h : headers) {
    if (!header_name_equals(h.name, "content-length")) continue;
    if (found != nullptr && *found != h.value) return std::nullopt;
    found = &h.value;
  }
  if (found == nullptr || found->empty()) return std::nullopt;
  std::uint64_t n = 0;
  const char* end = found->data() + found->size();
  auto [ptr, ec] = std::from_chars(found->data(), end, n);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return n;
}

}  // namespace keplux
