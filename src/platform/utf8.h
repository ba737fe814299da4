// UTF-8 validation and decoding, strict: no overlong forms, no surrogates, nothing past U+10FFFF.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace keplux {

// Decodes the code point at `text[pos]` and advances `pos`; nothing when the bytes are not UTF-8.
std::optional<char32_t> next_code_point(std::string_view text, size_t& pos);

bool is_valid_utf8(std::string_view text);

// The Unicode White_Space property.
bool is_unicode_white_space(char32_t c);

// C0 controls, DEL and C1 controls (U+0000-U+001F, U+007F-U+009F).
inline bool is_control_code_point(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

}  // namespace keplux
