// Text on its way to the terminal: stripping everything that could steer the terminal (control
// characters, invisible and bidirectional formatting), measuring what is left in terminal
// columns, and cutting it to fit.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace keplux {

// The characters the editor removes from inserted text and the screen never shows: C0 and C1
// controls, DEL, U+061C, U+200B-U+200F, U+202A-U+202E and U+2066-U+2069. Tab and line feed are
// listed too; callers that keep them decide so before asking.
bool is_unshown_char(char32_t c);

// The text as it may reach the terminal: bytes that are not UTF-8 become U+FFFD, a tab becomes
// a space, and every other unshown character (line feeds included) is dropped. Nothing that
// survives can start an escape sequence.
std::string clean_display_text(std::string_view text);

// Terminal columns of one character: 0 for combining marks and invisible (default-ignorable)
// characters, 2 for wide (East Asian full-width, most emoji), 1 otherwise.
int char_columns(char32_t c);

// Terminal columns of a cleaned text.
std::size_t display_width(std::string_view cleaned);

// The longest prefix of a cleaned text that fits in `columns`; a wide character that would
// straddle the edge is left out whole. Combining marks stay with the character they follow.
std::string clip_to_columns(std::string_view cleaned, std::size_t columns);

// One character as UTF-8.
std::string encode_utf8(char32_t c);

// The full Unicode lower-case form, used to sort labels without regard to case.
std::string to_lower_full(std::string_view text);

}  // namespace keplux
