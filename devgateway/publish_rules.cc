#include "publish_rules.h"

#include <algorithm>
#include <array>

#include "platform/utf8.h"

namespace keplux::devgw {
namespace {

constexpr char kUnsafe[] = "Unsafe file path";
constexpr char kPrivate[] = "That path is private or unsafe to publish";

// The longest credential shape is a management key (62 bytes); PEM begin lines are shorter.
constexpr size_t kWindow = 128;

constexpr std::array<std::string_view, 3> kPemBeginLines = {
    "-----BEGIN PRIVATE KEY-----",
    "-----BEGIN RSA PRIVATE KEY-----",
    "-----BEGIN OPENSSH PRIVATE KEY-----",
};

constexpr std::string_view kKeyPrefix = "kpx01.";

bool is_base32_lower(char c) { return (c >= 'a' && c <= 'z') || (c >= '2' && c <= '7'); }

bool is_base64url(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

bool is_private_name(std::string_view segment) {
  static constexpr std::array<std::string_view, 8> kExact = {
      "id_rsa",   "id_ed25519",     "app.json",         "token.txt",
      "bearer.txt", "identity.json", "credentials.json", "keplux-app.json"};
  std::string name = lower(segment);
  if (name.starts_with('.')) return name != ".well-known";
  if (name.ends_with(".pem") || name.ends_with(".key")) return true;
  return std::find(kExact.begin(), kExact.end(), name) != kExact.end();
}

Result<std::string> check_publish_path(std::string_view path) {
  if (path.empty() || path.starts_with('/') || path.find('\\') != std::string_view::npos ||
      path.find('\0') != std::string_view::npos) {
    return fail(kUnsafe);
  }
  size_t pos = 0;
  while (pos < path.size()) {
    std::optional<char32_t> c = next_code_point(path, pos);
    if (!c) return fail(kUnsafe);
    if (is_control_code_point(*c)) return fail(kUnsafe);
  }
  size_t start = 0;
  while (true) {
    size_t slash = path.find('/', start);
    std::string_view segment =
        path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (segment.empty() || segment == "." || segment == ".." || is_private_name(segment)) {
      return fail(kPrivate);
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return std::string(path);
}

bool looks_like_credential(std::string_view text) {
  for (std::string_view line : kPemBeginLines) {
    if (text.find(line) != std::string_view::npos) return true;
  }
  for (size_t at = 0; at + 62 <= text.size(); ++at) {
    if (text.substr(at, 6) != kKeyPrefix || text[at + 18] != '.') continue;
    bool ok = true;
    for (size_t i = 6; ok && i < 18; ++i) ok = is_base32_lower(text[at + i]);
    for (size_t i = 19; ok && i < 62; ++i) ok = is_base64url(text[at + i]);
    if (ok) return true;
  }
  return false;
}

bool CredentialScanner::feed(std::string_view block) {
  if (found_) return true;
  window_.append(block);
  found_ = looks_like_credential(window_);
  if (window_.size() > kWindow) window_.erase(0, window_.size() - kWindow);
  return found_;
}

}  // namespace keplux::devgw
