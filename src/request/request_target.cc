#include "request/request_target.h"

#include "platform/url.h"

namespace keplux {
namespace {

constexpr std::string_view kControlSuffix = "api/app11";

bool same_origin(const Url& a, const Url& b) {
  return a.scheme == b.scheme && a.host == b.host && a.port == b.port;
}

}  // namespace

Result<std::string> request_target(std::string_view control_text, std::string_view path) {
  auto control = parse_url(control_text);
  if (!control) return fail("Invalid app control URL");
  const std::string control_path = control->pathname();
  if (!control_path.ends_with(kControlSuffix)) return fail("Invalid app control path");
  // "/" for a production app, "/_keplux-dev/host/HOST/" on a loopback gateway.
  const std::string prefix = control_path.substr(0, control_path.size() - kControlSuffix.size());
  const std::string api_base = prefix + "api/";

  std::optional<Url> target;
  if (path.starts_with('/')) {
    if (!path.starts_with("/api/")) {
      return fail("Authenticated requests must stay under the app's /api/ routes");
    }
    target = parse_url(prefix + std::string(path.substr(1)), &*control);
    if (!target) return fail("Invalid app API path");
  } else {
    target = parse_url(path);
    if (!target || (target->scheme != "http" && target->scheme != "https")) {
      return fail("Invalid app API URL");
    }
  }
  // Checked on the parsed result, whichever way it was built: what the URL parser made of the
  // text is what libcurl is given.
  if (!same_origin(*target, *control) || target->has_credentials() || target->fragment ||
      target->opaque_path || !target->pathname().starts_with(api_base)) {
    return fail("Refusing to send the app key outside its validated app API");
  }
  return target->href();
}

}  // namespace keplux
