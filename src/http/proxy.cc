/*
 * Chooses the proxy for a request from environment variables read through an injectable lookup.
 * The URL's scheme picks https_proxy or http_proxy, and ALL_PROXY fills in when that gives
 * nothing. NO_PROXY is copied through unchanged.
 */
#include "http/proxy.h"

#include <cstdlib>

namespace keplux {
namespace {

// The first set, non-empty variable of the two spellings; `upper` may be null.
std::string first_set(const EnvLookup& env, const char* lower, const char* upper) {
  for (const char* name : {lower, upper}) {
    if (name == nullptr) continue;
    const char* value = env(name);
    if (value != nullptr && *value != '\0') return value;
  }
  return {};
}

bool starts_with_scheme(std::string_view url, std::string_view scheme) {
  // The URL must have room for the scheme plus "://", so "http" needs at least 7 characters. Only
  // the URL side is lowered, so `scheme` must already be lower case.
  if (url.size() < scheme.size() + 3) return false;
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    char c = url[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != scheme[i]) return false;
  }
  return url.substr(scheme.size(), 3) == "://";
}

}  // namespace

ProxyChoice choose_proxy(std::string_view url, const EnvLookup& env) {
  ProxyChoice choice;
  if (starts_with_scheme(url, "https")) {
    choice.proxy = first_set(env, "https_proxy", "HTTPS_PROXY");
  } else if (starts_with_scheme(url, "http")) {
    const char* cgi = env("REQUEST_METHOD");
    bool in_cgi = cgi != nullptr && *cgi != '\0';
    // Passing null as the upper-case name makes first_set skip HTTP_PROXY whenever REQUEST_METHOD
    // is non-empty.
    choice.proxy = first_set(env, "http_proxy", in_cgi ? nullptr : "HTTP_PROXY");
  }
  if (choice.proxy.empty()) choice.proxy = first_set(env, "all_proxy", "ALL_PROXY");
  choice.no_proxy = first_set(env, "no_proxy", "NO_PROXY");
  return choice;
}

ProxyChoice choose_proxy_from_environment(std::string_view url) {
  return choose_proxy(url, [](const char* name) { return std::getenv(name); });
}

}  // namespace keplux
