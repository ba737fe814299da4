// Unguessable bytes from the kernel's random source, and hexadecimal tokens made from them.
#pragma once

#include <cstddef>
#include <string>

#include "platform/result.h"

namespace keplux {

Result<std::string> random_bytes(std::size_t count);

// Lower-case hexadecimal text of `count` random bytes (2 * count digits).
Result<std::string> random_hex(std::size_t count);

}  // namespace keplux
