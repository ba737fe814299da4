// Finding the Bubblewrap program we are willing to run: only from fixed system locations, never
// from PATH, and only when nobody but root could have replaced it.
#pragma once

#include <optional>
#include <span>
#include <string>

namespace keplux {

// Where a system bwrap may live, in the order they are tried.
inline constexpr const char* kBwrapCandidates[] = {"/usr/bin/bwrap", "/bin/bwrap",
                                                   "/usr/local/bin/bwrap"};

// The canonical path of the first candidate that resolves to a regular file owned by root, not
// writable by group or others, and executable by someone.
std::optional<std::string> find_trusted_program(std::span<const char* const> candidates);

inline std::optional<std::string> find_trusted_bwrap() {
  return find_trusted_program(kBwrapCandidates);
}

}  // namespace keplux
