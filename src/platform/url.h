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

  // The setters of the URL standard's API, with the browsers' behaviour: a value that can't
  // be applied is ignored and the URL stays valid. They return false when the value, or a
  // part of it, was not applied (set_host("h:") takes the host and keeps the old port).
  bool set_protocol(std::string_view value);
  bool set_username(std::string_view value);
  bool set_password(std::string_view value);
  bool set_host(std::string_view value);      // "host[:port]"
  bool set_hostname(std::string_view value);
  bool set_port(std::string_view value);      // "" removes the port
  bool set_pathname(std::string_view value);  // re-encodes what a path cannot hold
  void set_search(std::string_view value);    // "" removes the query; a leading '?' is dropped
  void set_hash(std::string_view value);      // "" removes the fragment; a leading '#' is dropped
};

// Parses `input` against an optional base, as the URL standard's basic URL parser does.
// Returns nothing when the input is not a valid URL.
std::optional<Url> parse_url(std::string_view input, const Url* base = nullptr);

// Percent-decodes bytes ("%41" -> "A"); malformed escapes are kept as they are.
std::string percent_decode(std::string_view text);

// The URL standard's percent-encode sets, each a superset of the one before it
// (kSpecialQuery adds to kQuery, kPath adds to kQuery, and so on down the list).
enum class PercentEncodeSet {
  kC0Control,
  kFragment,
  kQuery,
  kSpecialQuery,
  kPath,
  kUserinfo,
  kComponent,
  kFormUrlencoded,
};

// UTF-8 percent-encodes every byte of `text` that is in `set` (all non-ASCII bytes are).
std::string percent_encode(std::string_view text, PercentEncodeSet set);

}  // namespace keplux
