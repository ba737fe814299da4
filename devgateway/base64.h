// Base64 for the Origin relay: standard alphabet with padding, and URL-safe text for keys.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace keplux::devgw {

std::string base64_encode(std::string_view bytes);

// Strict decoding: padding required, no white space, no stray bits in the last symbol.
std::optional<std::string> base64_decode(std::string_view text);

// URL-safe alphabet ('-' and '_'), without padding.
std::string base64url_encode(std::string_view bytes);

}  // namespace keplux::devgw
