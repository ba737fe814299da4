// Random tokens for the gateway: identifiers, keys and selectors all come from here.
#pragma once

#include <cstddef>
#include <string>

namespace keplux::devgw {

// Bytes of the kernel's random source, and lower-case hexadecimal text of `count` of them. A
// failure aborts the process: a gateway that can't make unguessable keys must not hand any
// out. Small draws come from a per-thread reserve that the kernel fills a few KiB at a time
// (every relayed request takes an ID, and a system call each cost more than the rest of the
// ID); each byte of it is handed out once and wiped, and a forked child starts afresh.
std::string random_bytes(size_t count);
std::string random_hex(size_t count);

}  // namespace keplux::devgw
