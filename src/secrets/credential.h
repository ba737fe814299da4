// Recognising credentials: secret-looking names, credential-shaped text, and the selected
// app's own key inside a text. Pure functions over bytes; safe on any thread.
#pragma once

#include <string_view>

namespace keplux {

// Replacement texts, exact bytes (no trailing space, no line feed).
inline constexpr std::string_view kRedacted = "[redacted]";
inline constexpr std::string_view kRedactedSavedPrivately = "[redacted: response saved privately]";
inline constexpr std::string_view kHiddenLooksLikeCredential = "[hidden: looks like a credential]";
inline constexpr std::string_view kHiddenResponseIncludesCredentials =
    "[hidden: response includes credentials]";

// The six bytes every management key issued by the platform starts with.
inline constexpr std::string_view kManagementKeyPrefix = "kpx01.";
// A management key is exactly this long: prefix, 12 base32 bytes, a dot, 43 base64url bytes.
inline constexpr std::size_t kManagementKeyLength = 62;

// True when the name (a JSON object key or an HTTP header name), reduced to its ASCII letters
// and digits in lower case, contains one of the secret words (secret, password, token, ...).
bool is_secret_name(std::string_view name);

// True when the bytes contain a PEM private-key begin line or a run shaped like a management
// key anywhere. Bytes need not be UTF-8. One linear pass; allocates nothing.
bool looks_like_credential(std::string_view text);

// True when looks_like_credential holds or the text contains `own_key` as a byte substring.
// Callers always pass the selected app's key; an empty `own_key` counts as contained in every
// text, so a missing key hides everything rather than nothing.
bool contains_credential(std::string_view text, std::string_view own_key);

}  // namespace keplux
