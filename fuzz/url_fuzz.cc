// Checks: a parsed URL's href parses again to the same record, and after any setter the URL still reads back as itself.
//
// The input is "base NUL reference NUL setter-value": the reference is parsed against the base
// (when there is one), then each setter is applied to a copy with the setter value (the
// reference itself when there is no third part). Every URL that comes out must serialise to a
// text that parses, without a base, to the same href and the same components.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "fuzz_support.h"
#include "platform/url.h"

namespace {

void check_round_trip(const keplux::Url& url) {
  std::string href = url.href();
  auto again = keplux::parse_url(href);
  KX_REQUIRE(again.has_value());
  KX_REQUIRE(again->href() == href);
  KX_REQUIRE(again->scheme == url.scheme);
  KX_REQUIRE(again->host == url.host);
  KX_REQUIRE(again->port == url.port);
  KX_REQUIRE(again->pathname() == url.pathname());
  KX_REQUIRE(again->query == url.query);
  KX_REQUIRE(again->fragment == url.fragment);
  KX_REQUIRE(again->origin() == url.origin());
}

template <typename Setter>
void check_setter(const keplux::Url& url, Setter set) {
  keplux::Url copy = url;
  set(copy);
  check_round_trip(copy);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::optional<keplux::Url> base;
  std::string_view input = text;
  if (auto nul = text.find('\0'); nul != std::string_view::npos) {
    base = keplux::parse_url(text.substr(0, nul));
    input = text.substr(nul + 1);
  }
  std::string_view value = input;
  if (auto nul = input.find('\0'); nul != std::string_view::npos) {
    value = input.substr(nul + 1);
    input = input.substr(0, nul);
  }
  auto url = keplux::parse_url(input, base ? &*base : nullptr);
  if (!url) return 0;
  check_round_trip(*url);

  check_setter(*url, [&](keplux::Url& u) { u.set_protocol(value); });
  check_setter(*url, [&](keplux::Url& u) { u.set_username(value); });
  check_setter(*url, [&](keplux::Url& u) { u.set_password(value); });
  check_setter(*url, [&](keplux::Url& u) { u.set_host(value); });
  check_setter(*url, [&](keplux::Url& u) { u.set_hostname(value); });
  check_setter(*url, [&](keplux::Url& u) { u.set_port(value); });
  check_setter(*url, [&](keplux::Url& u) { u.set_pathname(value); });
  check_setter(*url, [&](keplux::Url& u) { u.set_search(value); });
  check_setter(*url, [&](keplux::Url& u) { u.set_hash(value); });
  return 0;
}
