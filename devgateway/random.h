// Random tokens for the gateway: identifiers, keys and selectors all come from here.
#pragma once

#include <string>

namespace keplux::devgw {

// platform's random_bytes and random_hex, but a failure aborts the process: a gateway that
// can't make unguessable keys must not hand any out.
std::string random_bytes(size_t count);
std::string random_hex(size_t count);

}  // namespace keplux::devgw
