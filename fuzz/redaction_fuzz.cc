// Checks: nothing a redaction step shows contains a recognised credential or the app's key, the one-pass JSON redaction writes exactly what the tree walk gives, and every credential scan agrees with a plain byte-by-byte search.
//
// The input is "body" or "key NUL body" (a key part that isn't key-shaped stands for a fixed
// management key); more NUL-separated parts after the body become response headers
// ("name: value").

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz_storage.h"
#include "fuzz_support.h"
#include "request/redaction_response.h"
#include "request/redaction_stream.h"
#include "secrets/credential.h"
#include "secrets/credential_internal.h"
#include "secrets/redaction.h"
#include "secrets/redaction_parse.h"
#include "store/storage_paths.h"

namespace {

constexpr std::string_view kKey = "kpx01.abcdefghij23.0123456789012345678901234567890123456789abc";

// Keys are long runs of letters, digits, '.', '_' and '-'. Such a key can't be part of the
// program's own placeholder texts ("[redacted]" and the like), which would otherwise "show" it.
bool key_shaped(std::string_view key) {
  if (key.size() < 16) return false;
  for (char c : key) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool is_middle(char c) { return (c >= 'a' && c <= 'z') || (c >= '2' && c <= '7'); }
bool is_tail(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// The credential rule written as plainly as possible, to compare the fast scan against.
bool reference_looks_like_credential(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::string_view rest = text.substr(i);
    for (std::string_view label : {"PRIVATE KEY-----", "RSA PRIVATE KEY-----",
                                   "OPENSSH PRIVATE KEY-----"}) {
      if (rest.starts_with("-----BEGIN " + std::string(label))) return true;
    }
    if (rest.size() < keplux::kManagementKeyLength || !rest.starts_with("kpx01.")) continue;
    bool shaped = rest[18] == '.';
    for (std::size_t j = 6; j < 18; ++j) shaped = shaped && is_middle(rest[j]);
    for (std::size_t j = 19; j < 62; ++j) shaped = shaped && is_tail(rest[j]);
    if (shaped) return true;
  }
  return false;
}

// No string value holds a credential and no secret-named member shows a value.
bool walk_is_clean(const nlohmann::json& value, std::string_view key, int depth = 0) {
  if (depth > 600) return false;
  if (value.is_string()) return !keplux::contains_credential(value.get_ref<const std::string&>(), key);
  if (value.is_array()) {
    for (const auto& item : value) {
      if (!walk_is_clean(item, key, depth + 1)) return false;
    }
  }
  if (value.is_object()) {
    for (const auto& [name, item] : value.items()) {
      if (keplux::is_secret_name(name) && !item.is_null() && item != nlohmann::json(std::string(keplux::kRedacted))) return false;
      if (!walk_is_clean(item, key, depth + 1)) return false;
    }
  }
  return true;
}

void check_scans(std::string_view text, std::string_view key) {
  bool fast = keplux::looks_like_credential(text);
  KX_REQUIRE(fast == keplux::detail::looks_like_credential_portable(text));
  KX_REQUIRE(fast == reference_looks_like_credential(text));
  KX_REQUIRE(keplux::contains_credential(text, key) ==
             (fast || text.find(key) != std::string_view::npos));
  std::string hidden = keplux::hide_text(text, key);
  KX_REQUIRE(hidden == text || hidden == keplux::kHiddenLooksLikeCredential);
  KX_REQUIRE(!keplux::contains_credential(hidden, key));
}

void check_json(std::string_view body, std::string_view key) {
  auto stream = keplux::redact_response_json(body, key);
  auto tree = keplux::parse_response_json(body);
  KX_REQUIRE(stream.has_value() && tree.has_value());
  KX_REQUIRE(stream->has_value() == tree->has_value());
  if (!*tree) return;
  const keplux::RedactedJson& one_pass = **stream;
  keplux::ParsedBody& parsed = **tree;
  KX_REQUIRE(one_pass.too_deep == parsed.too_deep);
  KX_REQUIRE(one_pass.repeated_names == parsed.repeated_names);
  if (parsed.too_deep) return;

  nlohmann::json document = parsed.document;
  bool replaced = keplux::redact_json(document, key);
  KX_REQUIRE(walk_is_clean(document, key));
  if (!one_pass.costly) {
    KX_REQUIRE(one_pass.compact == document.dump());
    // With a repeated name the one pass also saw (and counted) values the last member hides.
    if (!parsed.repeated_names) KX_REQUIRE(one_pass.replaced == replaced);
  }
  nlohmann::json hidden = keplux::hide_document(parsed.document, key);
  KX_REQUIRE(!keplux::contains_credential(hidden.dump(), key));
}

void check_response(const std::vector<std::string_view>& parts, std::string_view body,
                    std::string_view key) {
  keplux::ResponseHeaders headers;
  for (std::size_t i = 2; i < parts.size(); ++i) {
    std::string_view line = parts[i];
    auto colon = line.find(':');
    headers.emplace_back(line.substr(0, colon),
                         colon == std::string_view::npos ? "" : line.substr(colon + 1));
  }
  auto shown = keplux::sanitize_response(200, headers, std::string(body), key, keplux::fuzz::storage());
  if (!shown) return;
  KX_REQUIRE(!keplux::contains_credential(shown->display_body, key));
  for (const auto& [name, value] : shown->headers) {
    KX_REQUIRE(!keplux::contains_credential(name, key));
    KX_REQUIRE(!keplux::contains_credential(value, key));
  }
  if (const std::string* document = shown->document()) {
    KX_REQUIRE(!keplux::contains_credential(*document, key));
  }
  KX_REQUIRE(shown->redacted == shown->capture_path.has_value());
  if (shown->capture_path) std::filesystem::remove(*shown->capture_path);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto parts = keplux::fuzz::nul_parts(std::string_view(reinterpret_cast<const char*>(data), size));
  std::string_view key = parts.size() > 1 && key_shaped(parts[0]) ? parts[0] : kKey;
  std::string_view body = parts.size() > 1 ? parts[1] : parts[0];

  check_scans(body, key);
  KX_REQUIRE(keplux::contains_credential(body, ""));
  check_json(body, key);
  check_response(parts, body, key);
  return 0;
}
