#include "files/publish_path.h"

#include <utf8proc.h>

#include <array>

#include "platform/utf8.h"

namespace keplux {

namespace {

// Lower-cases code point by code point with Unicode's simple mapping, so that look-alikes such
// as the Kelvin sign in ".\u212Aey" are judged like the ASCII name they display as. Bytes that
// are not UTF-8 are kept as they are (they cannot spell any of the private names).
std::string lower_case(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    size_t start = pos;
    auto cp = next_code_point(text, pos);
    if (!cp) {
      out.push_back(text[start]);
      pos = start + 1;
      continue;
    }
    utf8proc_uint8_t buf[4];
    auto n = utf8proc_encode_char(utf8proc_tolower(static_cast<utf8proc_int32_t>(*cp)), buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
  }
  return out;
}

constexpr std::array<std::string_view, 8> kPrivateNames = {
    "id_rsa",   "id_ed25519",     "app.json",         "token.txt",
    "bearer.txt", "identity.json", "credentials.json", "keplux-app.json"};

}  // namespace

bool is_private_name(std::string_view segment) {
  std::string name = lower_case(segment);
  if (name.starts_with('.')) return name != ".well-known";
  if (name.ends_with(".pem") || name.ends_with(".key")) return true;
  for (auto exact : kPrivateNames) {
    if (name == exact) return true;
  }
  return false;
}

Result<std::string> check_publish_path(std::string_view path) {
  constexpr std::string_view kUnsafe = "Unsafe file path";
  if (path.empty() || path.front() == '/') return fail(std::string(kUnsafe));
  size_t pos = 0;
  while (pos < path.size()) {
    auto cp = next_code_point(path, pos);
    // Text that is not UTF-8 never names a publishable file.
    if (!cp || *cp == U'\\' || is_control_code_point(*cp)) return fail(std::string(kUnsafe));
  }

  size_t start = 0;
  while (true) {
    size_t slash = path.find('/', start);
    std::string_view segment = path.substr(start, slash == std::string_view::npos
                                                      ? std::string_view::npos
                                                      : slash - start);
    if (segment.empty() || segment == "." || segment == ".." || is_private_name(segment)) {
      return fail("That path is private or unsafe to publish");
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return std::string(path);
}

}  // namespace keplux
