// The rule for session names (given with --session or KEPLUX_SESSION).
#pragma once

#include <algorithm>
#include <string_view>

namespace keplux {

inline constexpr std::string_view kSessionNameMessage =
    "Session names use 1–64 letters, digits, underscores, or hyphens";

// 1 to 64 bytes, each one of A-Z, a-z, 0-9, '_' or '-'.
inline bool is_session_name(std::string_view text) {
  if (text.empty() || text.size() > 64) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           c == '_' || c == '-';
  });
}

}  // namespace keplux
