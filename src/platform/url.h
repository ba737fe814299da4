// WHATWG URL parsing and serialisation, scoped to what this program needs: special and
// non-special schemes, domain/IPv4/IPv6/opaque hosts, percent-encode sets, dot segments,
// relative resolution and the component setters used by the commands.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace keplux {

class Url {
 public:
  // The URL record.
  std::string scheme;                 // lower case, without ':'
  std::string username;               // percent-encoded as stored
  std::string password;
  std::optional<std::string> host;    // serialised host ("example.com", "1.2.3.4", "[::1]", "")
  std::optional<std::uint16_t> port;  // absent when default or not given
  std::vector<std::string> path;      // segments, when the path is not opaque
  std::optional<std::string> opaque_path;  // set for "mailto:x"-style URLs
  std::optional<std::string> query;   // without '?'
  std::optional<std::string> fragment;  // without '#'

  bool is_special() const;
  bool has_credentials() const { return !username.empty() || !password.empty(); }

  // Serialisation and the getters of the URL standard's API.
  std::string href() const;
  std::string origin() const;    // "null" for opaque origins
  std::string protocol() const;  // "https:"
  std::string host_text() const; // host plus ":port" when a port is set (the `host` getter)
  std::string hostname() const;
  std::string port_text() const;
  std::string pathname() const;
  std::string search() const;    // "" or "?query"
  std::string hash() const;      // "" or "#fragment"
};

// Parses `input` against an optional base, as the URL standard's basic URL parser does.
// Returns nothing when the input is not a valid URL.
std::optional<Url> parse_url(std::string_view input, const Url* base = nullptr);

// Percent-decodes bytes ("%41" -> "A"); malformed escapes are kept as they are.
std::string percent_decode(std::string_view text);

}  // namespace keplux
