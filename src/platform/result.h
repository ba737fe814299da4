// Results as values: an operation returns what it made or one user-facing message.
#pragma once

#include <expected>
#include <string>

namespace keplux {

template <class T>
using Result = std::expected<T, std::string>;

// Shorthand for the failure side: `return fail("Couldn't ...");`
inline std::unexpected<std::string> fail(std::string message) {
  return std::unexpected<std::string>(std::move(message));
}

}  // namespace keplux
