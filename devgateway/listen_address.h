// The --listen value: a loopback address and a port. The gateway hands out management keys
// over plain HTTP, so it never listens where another machine could reach it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace keplux::devgw {

struct ListenAddress {
  std::string host;   // "127.0.0.1" or "::1" (numeric, without brackets)
  uint16_t port = 0;  // 0 picks a free port
};

inline constexpr uint16_t kDefaultPort = 8642;

// Accepts "127.0.0.1:PORT", "[::1]:PORT" and "localhost:PORT" (which means 127.0.0.1).
Result<ListenAddress> parse_listen_address(std::string_view text);

// "http://127.0.0.1:43125/" or "http://[::1]:43125/".
std::string base_url_for(const ListenAddress& address, uint16_t port);

}  // namespace keplux::devgw
