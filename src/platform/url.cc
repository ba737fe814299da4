// The URL record: serialisation, the getters and the setters of the URL standard's API.

#include <string>

#include "platform/url.h"
#include "platform/url_internal.h"

namespace keplux {
namespace {

// Special schemes with their default ports; file has none, marked -1, the same value default_port
// returns for an unknown scheme, and a parsed port is never negative.
constexpr struct {
  std::string_view scheme;
  int port;
} kSpecialSchemes[] = {
    {"ftp", 21}, {"file", -1}, {"http", 80}, {"https", 443}, {"ws", 80}, {"wss", 443},
};

// Setters that change credentials or the port need a host that can carry them.
bool cannot_have_credentials_or_port(const Url& url) {
  return !url.host || url.host->empty() || url.scheme == "file";
}

std::string_view drop_leading(std::string_view value, char c) {
  if (!value.empty() && value.front() == c) value.remove_prefix(1);
  return value;
}

}  // namespace

bool is_special_scheme(std::string_view scheme) {
  for (const auto& s : kSpecialSchemes) {
    if (s.scheme == scheme) return true;
  }
  return false;
}

int default_port(std::string_view scheme) {
  for (const auto& s : kSpecialSchemes) {
    if (s.scheme == scheme) return s.port;
  }
  return -1;
}

bool Url::is_special() const { return is_special_scheme(scheme); }

std::string Url::href() const {
  std::string out = scheme;
  out += ':';
  if (host) {
    out += "//";
    if (has_credentials()) {
      out += username;
      if (!password.empty()) out += ':' + password;
      out += '@';
    }
    out += host_text();
  } else if (!opaque_path && path.size() > 1 && path[0].empty()) {
    // Without this, a path starting with an empty segment would read back as a host.
    out += "/.";
  }
  out += pathname();
  if (query) out += '?' + *query;
  if (fragment) out += '#' + *fragment;
  return out;
}

std::string Url::origin() const {
  if (scheme == "blob") {
    auto inner = parse_url(pathname());
    if (inner && (inner->scheme == "http" || inner->scheme == "https")) return inner->origin();
    return "null";
  }
  if (scheme == "ftp" || scheme == "http" || scheme == "https" || scheme == "ws" ||
      scheme == "wss") {
    return scheme + "://" + host_text();
  }
  return "null";
}

std::string Url::protocol() const { return scheme + ":"; }

std::string Url::host_text() const {
  if (!host) return "";
  if (!port) return *host;
  return *host + ":" + std::to_string(*port);
}

std::string Url::hostname() const { return host.value_or(""); }

std::string Url::port_text() const { return port ? std::to_string(*port) : ""; }

// Each segment gets a leading '/', so the segments "a" and "" give "/a/", and no segments give "".
std::string Url::pathname() const {
  if (opaque_path) return *opaque_path;
  std::string out;
  for (const auto& segment : path) {
    out += '/';
    out += segment;
  }
  return out;
}

std::string Url::search() const {
  return (query && !query->empty()) ? "?" + *query : std::string();
}

std::string Url::hash() const {
  return (fragment && !fragment->empty()) ? "#" + *fragment : std::string();
}

// The appended ':' ends the scheme state, which returns there under the override, so "https:x"
// still sets "https" and ignores the rest.
bool Url::set_protocol(std::string_view value) {
  std::string input(value);
  input += ':';
  return run_url_parser(input, nullptr, *this, UrlState::kSchemeStart);
}

bool Url::set_username(std::string_view value) {
  if (cannot_have_credentials_or_port(*this)) return false;
  username = percent_encode(value, PercentEncodeSet::kUserinfo);
  return true;
}

bool Url::set_password(std::string_view value) {
  if (cannot_have_credentials_or_port(*this)) return false;
  password = percent_encode(value, PercentEncodeSet::kUserinfo);
  return true;
}

bool Url::set_host(std::string_view value) {
  if (opaque_path) return false;
  return run_url_parser(value, nullptr, *this, UrlState::kHost);
}

bool Url::set_hostname(std::string_view value) {
  if (opaque_path) return false;
  return run_url_parser(value, nullptr, *this, UrlState::kHostname);
}

// The port state reads leading digits and stops at the first other byte, so "8080x" sets 8080, a
// value with no leading digit fails, and the scheme's default port clears the port.
bool Url::set_port(std::string_view value) {
  if (cannot_have_credentials_or_port(*this)) return false;
  if (value.empty()) {
    port.reset();
    return true;
  }
  return run_url_parser(value, nullptr, *this, UrlState::kPort);
}

// Clearing first lets the path state build the new segments from nothing; under the override, '?'
// and '#' stay in the path instead of starting a query or fragment.
bool Url::set_pathname(std::string_view value) {
  if (opaque_path) return false;
  path.clear();
  return run_url_parser(value, nullptr, *this, UrlState::kPathStart);
}

// Setting the query to "" first means a value of just "?" leaves an empty query rather than none;
// under the override the query state keeps '#' as query text.
void Url::set_search(std::string_view value) {
  if (value.empty()) {
    query.reset();
    return;
  }
  query = "";
  run_url_parser(drop_leading(value, '?'), nullptr, *this, UrlState::kQuery);
}

// As with set_search, "#" alone leaves an empty fragment rather than none.
void Url::set_hash(std::string_view value) {
  if (value.empty()) {
    fragment.reset();
    return;
  }
  fragment = "";
  run_url_parser(drop_leading(value, '#'), nullptr, *this, UrlState::kFragment);
}

}  // namespace keplux
