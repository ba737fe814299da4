// JSON text from outside the program (gateway replies, private documents): parsed from exactly
// the bytes given, and never nested deeper than a fixed limit, so that no later recursive walk
// of the value (a copy, a comparison, output) can run out of stack on a hostile document.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace keplux {

// None of our documents or replies comes close; a 64 KiB reply could otherwise nest 32,768 deep.
inline constexpr std::size_t kJsonMaxDepth = 512;

// True when the text can't be taken as JSON whatever the parser says: it holds a NUL byte (the
// JSON library stops reading there, so "{}\0junk" would pass) or nests arrays and objects
// deeper than `max_depth`.
bool json_text_refused(std::string_view text, std::size_t max_depth = kJsonMaxDepth);

// One JSON value with nothing but white space around it, or nothing. Never throws.
std::optional<nlohmann::json> parse_json_text(std::string_view text);

// Appends `text` as a JSON string, quotes included, exactly as the JSON library's compact dump
// writes it (UTF-8 kept as it is, control characters escaped, invalid UTF-8 replaced by U+FFFD):
// for output built piece by piece instead of through a tree.
void append_json_string(std::string& out, std::string_view text);

}  // namespace keplux
