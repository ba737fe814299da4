/*
 * Parses and checks the gateway base URL and resolves relative references against it.
 */
#include "platform/base_url.h"

namespace keplux {

std::string BaseUrl::resolve(std::string_view relative) const {
  auto joined = parse_url(relative, &url);
  // When parse_url can't resolve the reference against the base, the reference is appended to the
  // base text unchanged.
  return joined ? joined->href() : text + std::string(relative);
}

Result<BaseUrl> parse_base_url(std::string_view text) {
  auto url = parse_url(text);
  if (!url) {
    return fail("Use a full base URL, such as " + std::string(kDefaultGatewayOrigin));
  }
  bool bare = (url->scheme == "https" || url->scheme == "http") && url->host &&
              !url->host->empty() && url->username.empty() && url->password.empty() &&
              !url->query && !url->fragment && !url->opaque_path &&
              url->pathname() == "/";
  if (!bare) {
    return fail(
        "The base URL must be an HTTP(S) origin without credentials, a path, query, or fragment");
  }
  std::string href = url->href();
  return BaseUrl{std::move(*url), std::move(href)};
}

const BaseUrl& default_base_url() {
  // Parsed once, on first call, and dereferenced without a check, so the constant must pass
  // parse_base_url.
  static const BaseUrl base = *parse_base_url(kDefaultGatewayOrigin);
  return base;
}

}  // namespace keplux
