#include "listen_address.h"

#include <arpa/inet.h>

namespace keplux::devgw {
namespace {

constexpr char kUsage[] = "Use --listen 127.0.0.1:PORT (or [::1]:PORT)";

Result<uint16_t> parse_port(std::string_view text) {
  // At most five digits, so value can't overflow before the 65535 check; e.g. "65536" reaches that
  // check and fails.
  if (text.empty() || text.size() > 5) return fail(kUsage);
  uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return fail(kUsage);
    value = value * 10 + uint32_t(c - '0');
  }
  if (value > 65535) return fail("The port must be 0 to 65535");
  return static_cast<uint16_t>(value);
}

// The command line sends a management key over plain HTTP only to these names, so an app made
// on any other address (127.0.0.2 is loopback too) could never be managed from it.
Result<ListenAddress> refuse(const std::string& host) {
  return fail("Refusing to listen on " + host +
              ": the development gateway binds only 127.0.0.1, ::1 or localhost");
}

}  // namespace

Result<ListenAddress> parse_listen_address(std::string_view text) {
  std::string host;
  std::string_view port_text;
  if (text.starts_with('[')) {
    size_t close = text.find(']');
    // The closing bracket must be followed directly by a colon; an empty port after it fails in
    // parse_port.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return fail(kUsage);
    }
    host = std::string(text.substr(1, close - 1));
    port_text = text.substr(close + 2);
    in6_addr v6{};
    if (inet_pton(AF_INET6, host.c_str(), &v6) != 1) return fail(kUsage);
    if (!IN6_IS_ADDR_LOOPBACK(&v6)) return refuse(host);
    host = "::1";
  } else {
    size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return fail(kUsage);
    host = std::string(text.substr(0, colon));
    port_text = text.substr(colon + 1);
    if (host.empty()) return fail(kUsage);
    if (host == "localhost") host = "127.0.0.1";
    if (host != "127.0.0.1") return refuse(host);
  }
  Result<uint16_t> port = parse_port(port_text);
  if (!port) return fail(port.error());
  return ListenAddress{host, *port};
}

std::string base_url_for(const ListenAddress& address, uint16_t port) {
  // A colon in the host marks IPv6, which a URL needs in brackets.
  std::string host = address.host.find(':') != std::string::npos ? "[" + address.host + "]"
                                                                  : address.host;
  return "http://" + host + ":" + std::to_string(port) + "/";
}

}  // namespace keplux::devgw
