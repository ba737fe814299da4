// Standard Base64 (RFC 4648, with padding): encoding, and a strict decoder that accepts only
// the canonical form, so that one byte string has exactly one accepted text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace keplux {

std::string base64_encode(std::string_view bytes);

// The URL-safe alphabet ('-' and '_') without padding, for tokens that travel in URLs.
std::string base64url_encode(std::string_view bytes);

// Refuses anything but canonical Base64: a length that is a multiple of four, '=' padding
// only at the end, no whitespace or other characters, and zero unused bits in the last group.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace keplux
