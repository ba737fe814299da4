// Which proxy a request goes through, chosen from the standard proxy environment variables.
// libcurl reads them itself only in part (it ignores upper-case HTTP_PROXY), so the client
// resolves them here for every request and hands libcurl the result explicitly.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace keplux {

struct ProxyChoice {
  std::string proxy;     // proxy URL for this request; empty: connect directly
  std::string no_proxy;  // NO_PROXY list; libcurl matches it against the request's host
  bool operator==(const ProxyChoice&) const = default;
};

// Looks up an environment variable like getenv: null when unset.
using EnvLookup = std::function<const char*(const char* name)>;

// The proxy for `url` (an absolute http or https URL): the scheme's own variable, else
// ALL_PROXY; of the lower- and upper-case spellings the lower-case one wins; empty values count
// as unset. Upper-case HTTP_PROXY is ignored when REQUEST_METHOD is set, because a CGI
// environment fills HTTP_* variables from request headers (a client's "Proxy:" header).
ProxyChoice choose_proxy(std::string_view url, const EnvLookup& env);

// The same from the process environment.
ProxyChoice choose_proxy_from_environment(std::string_view url);

}  // namespace keplux
