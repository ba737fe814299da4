// Checks: accepted request arguments keep their promises (safe path, lower-case unmanaged headers, bounded timeout), and a safe path's target stays on the app's origin under its API and names the very path given.
//
// The input is the argument list, NUL-separated. Besides the parsed arguments, the first
// argument is also checked alone as an API path against a production and a development
// control URL.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "platform/url.h"
#include "request/request_args.h"
#include "request/request_target.h"

namespace {

constexpr std::string_view kControls[] = {
    "https://abcdefghij23.keplux.app/api/app11",
    "http://127.0.0.1:8080/_keplux-dev/host/abcdefghij23.keplux.app/api/app11",
};

bool same_origin(const keplux::Url& a, const keplux::Url& b) {
  return a.scheme == b.scheme && a.host == b.host && a.port == b.port;
}

// The path part of what the user wrote: after "scheme://authority" for a URL, before any '?'.
// Like the URL parser, it skips any further slashes before the authority ("https:///host/").
std::string_view path_part(std::string_view path) {
  for (std::string_view scheme : {std::string_view("http://"), std::string_view("https://")}) {
    if (!path.starts_with(scheme)) continue;
    size_t authority = path.find_first_not_of('/', scheme.size());
    if (authority == std::string_view::npos) return {};
    path.remove_prefix(std::min(path.find('/', authority), path.size()));
  }
  return path.substr(0, path.find('?'));
}

void check_target(std::string_view path) {
  if (!keplux::validate_api_path(path)) return;
  for (std::string_view control_text : kControls) {
    auto target = keplux::request_target(control_text, path);
    if (!target) continue;
    auto control = keplux::parse_url(control_text);
    auto url = keplux::parse_url(*target);
    KX_REQUIRE(control && url && url->href() == *target);
    KX_REQUIRE(same_origin(*url, *control));
    KX_REQUIRE(!url->has_credentials() && !url->fragment && !url->opaque_path);
    std::string prefix = control->pathname();
    prefix.resize(prefix.size() - std::string_view("app11").size());
    KX_REQUIRE(url->pathname().starts_with(prefix));
    // No dot segment was collapsed and nothing was lost: the server gets the path as typed.
    std::string typed(path_part(path));
    if (path.starts_with('/')) typed = prefix.substr(0, prefix.size() - 5) + typed;
    KX_REQUIRE(keplux::percent_decode(url->pathname()) == keplux::percent_decode(typed));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto parts = keplux::fuzz::nul_parts(
      std::string_view(reinterpret_cast<const char*>(data), size));
  std::vector<std::string> args(parts.begin(), parts.end());
  check_target(args.front());

  auto options = keplux::parse_request_args(args);
  if (!options) return 0;
  KX_REQUIRE(keplux::validate_api_path(options->path));
  KX_REQUIRE(!(options->json && options->include));
  KX_REQUIRE(options->max_time >= 1 && options->max_time <= 3600);
  KX_REQUIRE(!options->method.empty() && options->method != "CONNECT" && options->method != "TRACE");
  for (char c : options->method) KX_REQUIRE(c >= 'A' && c <= 'Z');
  KX_REQUIRE(options->headers.size() <= 64);
  for (const auto& [name, value] : options->headers) {
    KX_REQUIRE(!name.empty());
    for (char c : name) KX_REQUIRE(!(c >= 'A' && c <= 'Z'));
    KX_REQUIRE(name != "authorization" && name != "host" && name != "cookie" &&
            !name.starts_with("x-keplux-"));
    for (char c : value) {
      unsigned char u = static_cast<unsigned char>(c);
      KX_REQUIRE(u == '\t' || (u >= 0x20 && u != 0x7F));
    }
    KX_REQUIRE(value.empty() || (value.front() != ' ' && value.back() != ' '));
  }
  if (options->output) KX_REQUIRE(!options->output->empty() && *options->output != "-");
  check_target(options->path);
  return 0;
}
