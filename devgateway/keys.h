// App identifiers and management keys: how they are made, how they are kept (only a digest)
// and how a presented key is checked (in constant time).
#pragma once

#include <string>
#include <string_view>

#include "platform/sha256.h"

namespace keplux::devgw {

// The six bytes every management key starts with.
inline constexpr std::string_view kKeyPrefix = "kpx01.";
// The domain under which every app gets its host name.
inline constexpr std::string_view kAppHostSuffix = ".keplux.app";

// Twelve characters of a-z and 2-7 (60 random bits).
std::string new_app_id();
bool is_app_id(std::string_view text);

// "kpx01." + app id + "." + 43 URL-safe Base64 characters (32 random bytes): 62 bytes in all.
std::string new_management_key(std::string_view app_id);

// What the store keeps instead of the key.
Sha256Digest key_digest(std::string_view key);

// Compares the digest of `presented` with `stored` without an early exit.
bool key_matches(std::string_view presented, std::string_view stored_digest);

// "APPID.keplux.app" and the app id back out of it (empty when the host isn't an app host).
std::string app_host(std::string_view app_id);
std::string app_id_from_host(std::string_view host);

}  // namespace keplux::devgw
