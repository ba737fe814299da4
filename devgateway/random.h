// Random tokens for the gateway: identifiers, keys and selectors all come from here.
#pragma once

#include <string>

namespace keplux::devgw {

// `count` bytes from the system's cryptographic generator; aborts the process if it fails,
// because a gateway that can't make unguessable keys must not hand any out.
std::string random_bytes(size_t count);

// Lower-case hexadecimal text made from `count` random bytes.
std::string random_hex(size_t count);

}  // namespace keplux::devgw
