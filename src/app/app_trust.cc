#include "app_trust.h"

#include <algorithm>
#include <string>

namespace keplux {
namespace {

constexpr std::string_view kSavedInvalid = "The saved app ID or key is invalid";
constexpr std::string_view kSavedControlInvalid = "Invalid saved app control URL";
constexpr std::string_view kUntrustedControl =
    "Refusing to send the saved key to an untrusted control URL";

bool is_app_id(std::string_view id) {
  return id.size() == 12 && std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= '2' && c <= '7');
         });
}

bool is_key_shape(std::string_view key) {
  return !key.empty() && key.size() <= 1024 && std::all_of(key.begin(), key.end(), [](char c) {
           auto b = static_cast<unsigned char>(c);
           return b >= 0x21 && b <= 0x7E;
         });
}

bool same_origin(const Url& a, const Url& b) {
  return a.scheme == b.scheme && a.host == b.host && a.port == b.port;
}

}  // namespace

bool is_loopback_host(const Url& url) {
  return url.host && (*url.host == "[::1]" || *url.host == "127.0.0.1" || *url.host == "localhost");
}

bool is_app_host(std::string_view host) {
  return host.size() > kAppHostSuffix.size() && host.ends_with(kAppHostSuffix);
}

std::string dev_host_prefix(std::string_view app_host) {
  return "/_keplux-dev/host/" + std::string(app_host) + "/";
}

bool trusted_app_origin(const BaseUrl& gateway, const Url& candidate) {
  // Only http(s) URLs have a (scheme, host, port) origin; anything else never matches.
  bool web = candidate.scheme == "https" || candidate.scheme == "http";
  if (web && same_origin(gateway.url, candidate)) return true;
  if (gateway.text != kDefaultGatewayOrigin) return false;
  if (candidate.scheme != "https" || candidate.port || !candidate.host) return false;
  const std::string& host = *candidate.host;
  if (!is_app_host(host)) return false;
  std::string_view label(host.data(), host.size() - kAppHostSuffix.size());
  return label.find('.') == std::string_view::npos;
}

Result<void> check_saved_app(const StoredApp& app) { return SavedAppChecker().check(app); }

Result<void> SavedAppChecker::check(const StoredApp& app) {
  if (!is_app_id(app.app_id) || !is_key_shape(app.management_key)) {
    return fail(std::string(kSavedInvalid));
  }
  if (!base_ || base_text_ != app.base_url) {
    base_text_ = app.base_url;
    base_ = parse_base_url(app.base_url);
  }
  const Result<BaseUrl>& base = *base_;
  if (!base) return fail(base.error());
  auto canonical = parse_base_url(app.canonical_url);
  if (!canonical) return fail(canonical.error());

  // The saved text itself must be the expected serialisation: requests go to exactly this text,
  // so no other URL parser gets a chance to read it differently. An expected text is the
  // serialisation of a valid URL, so a control equal to one parses; the parser only has to say
  // which refusal applies when it is neither.
  const std::string& control_text = app.control;
  // The canonical URL is a bare origin: its text ends in '/' and resolving the plain relative
  // path against it appends it.
  if (trusted_app_origin(*base, canonical->url) &&
      control_text.size() == canonical->text.size() + kControlPath.size() &&
      control_text.starts_with(canonical->text) && control_text.ends_with(kControlPath)) {
    return {};
  }
  if (is_loopback_host(base->url) && canonical->url.scheme == "https" &&
      is_app_host(canonical->url.host.value_or(""))) {
    // The same holds for the base URL; the app host lands in a path segment, where the parser
    // would percent-encode what a path cannot hold (a domain has none of '/', '\\', '%', '?' or
    // '#', and ends in the app-host suffix, so it is never a dot segment).
    std::string local(std::string_view(base->text).substr(0, base->text.size() - 1));
    local += dev_host_prefix(percent_encode(*canonical->url.host, PercentEncodeSet::kPath));
    local += kControlPath;
    if (control_text == local) return {};
  }
  if (!parse_url(control_text)) return fail(std::string(kSavedControlInvalid));
  return fail(std::string(kUntrustedControl));
}

Result<Header> bearer_authorization(const StoredApp& app) {
  std::string value = "Bearer " + app.management_key;
  if (!is_valid_header_value(value)) return fail("Invalid saved app key");
  return Header{"Authorization", std::move(value)};
}

}  // namespace keplux
