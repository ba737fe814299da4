// Pieces of the URL parser shared between its files: percent-encode set membership, host
// parsing and the state machine entry that the setters drive with a state override.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/url.h"

namespace keplux {

bool in_encode_set(unsigned char c, PercentEncodeSet set);
void append_percent_encoded(std::string& out, unsigned char c, PercentEncodeSet set);

bool is_special_scheme(std::string_view scheme);
// The scheme's default port, or -1 when it has none.
int default_port(std::string_view scheme);

// Parses a host as the URL standard's host parser does and returns it serialised
// ("example.com", "10.0.0.1", "[::1]"); `opaque` is true for non-special schemes.
std::optional<std::string> parse_host(std::string_view input, bool opaque);

// Domain to ASCII with beStrict = false: lower-casing for ASCII domains, UTS #46
// (non-transitional) through libidn2 otherwise, then the forbidden domain code point check.
std::optional<std::string> domain_to_ascii(std::string_view domain);

// The states a setter may start the parser in.
enum class UrlState {
  kNone,
  kSchemeStart,
  kAuthority,
  kHost,
  kHostname,
  kPort,
  kPathStart,
  kQuery,
  kFragment,
};

// Runs the basic URL parser over `input` with `url` as the record to modify and `override`
// as the start state (kNone for an ordinary parse). Returns false on failure; with an
// override, `url` may then hold partial changes, so setters work on a copy.
bool run_url_parser(std::string_view input, const Url* base, Url& url, UrlState override);

}  // namespace keplux
