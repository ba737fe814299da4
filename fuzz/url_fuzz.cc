// libFuzzer target for the URL parser. Not part of the CMake build; build it with clang:
//
//   clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -Isrc fuzz/url_fuzz.cc \
//     src/platform/url.cc src/platform/url_host.cc src/platform/url_parser.cc \
//     src/platform/url_percent.cc -lidn2 -o url_fuzz && ./url_fuzz -max_len=256
//
// The input is "base NUL reference" (or just a URL when there is no NUL). Besides looking
// for crashes it checks that serialising is stable: a parsed URL's text parses again to the
// same text, and the setters never leave a URL that does not read back as itself.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/url.h"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

void check_round_trip(const keplux::Url& url) {
  std::string href = url.href();
  auto again = keplux::parse_url(href);
  require(again.has_value());
  require(again->href() == href);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string_view input = text;
  std::optional<keplux::Url> base;
  if (auto nul = text.find('\0'); nul != std::string_view::npos) {
    base = keplux::parse_url(text.substr(0, nul));
    input = text.substr(nul + 1);
  }
  auto url = keplux::parse_url(input, base ? &*base : nullptr);
  if (!url) return 0;
  check_round_trip(*url);

  keplux::Url copy = *url;
  copy.set_pathname(input);
  check_round_trip(copy);
  copy = *url;
  copy.set_search(input);
  check_round_trip(copy);
  copy = *url;
  copy.set_hash(input);
  check_round_trip(copy);
  copy = *url;
  copy.set_host(input);
  check_round_trip(copy);
  copy = *url;
  copy.set_port(input);
  check_round_trip(copy);
  return 0;
}
