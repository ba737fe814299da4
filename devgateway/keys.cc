/*
 * Creates app ids and management keys from random bytes, compares presented keys only through
 * SHA-256 digests, and maps app ids to and from host names. app_id_from_host relies on is_app_id,
 * which accepts exactly the alphabet new_app_id writes.
 */
#include "keys.h"

#include <openssl/crypto.h>

#include "platform/base64.h"
#include "random.h"

namespace keplux::devgw {

std::string new_app_id() {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz234567";
  std::string bytes = random_bytes(8);
  uint64_t bits = 0;
  // Eight random bytes form one 64-bit number; twelve 5-bit groups taken from the low end use 60
  // bits, and the top 4 are dropped.
  for (char c : bytes) bits = (bits << 8) | uint8_t(c);
  std::string id;
  for (int i = 0; i < 12; ++i) {
    id += kAlphabet[bits & 31];
    bits >>= 5;
  }
  return id;
}

bool is_app_id(std::string_view text) {
  if (text.size() != 12) return false;
  for (char c : text) {
    if (!((c >= 'a' && c <= 'z') || (c >= '2' && c <= '7'))) return false;
  }
  return true;
}

std::string new_management_key(std::string_view app_id) {
  std::string key(kKeyPrefix);
  key += app_id;
  key += '.';
  key += base64url_encode(random_bytes(32));
  return key;
}

Sha256Digest key_digest(std::string_view key) { return sha256_digest(key); }

bool key_matches(std::string_view presented, std::string_view stored_digest) {
  Sha256Digest digest = key_digest(presented);
  // A stored value of the wrong length is refused before the constant-time comparison runs.
  if (stored_digest.size() != digest.size()) return false;
  return CRYPTO_memcmp(digest.data(), stored_digest.data(), digest.size()) == 0;
}

std::string app_host(std::string_view app_id) {
  std::string host(app_id);
  host += kAppHostSuffix;
  return host;
}

std::string app_id_from_host(std::string_view host) {
  // The id part must be non-empty and pass is_app_id, so "x.abcdefghijkl.keplux.app" yields empty.
  if (host.size() <= kAppHostSuffix.size() || !host.ends_with(kAppHostSuffix)) return "";
  std::string_view id = host.substr(0, host.size() - kAppHostSuffix.size());
  return is_app_id(id) ? std::string(id) : "";
}

}  // namespace keplux::devgw
