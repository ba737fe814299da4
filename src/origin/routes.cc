/*
 * Reads, checks, serialises and stores each app's ordered list of local routes. decode_route
 * checks the shape of each stored element, then validate_routes checks the count, unique IDs and
 * prefixes, prefix normal form, loopback HTTP targets and absolute folder paths, and caches each
 * parsed loopback URL on its Http target. update_routes holds the store lock through load, change,
 * revalidation and save, so a changed list is written only when it validates. insert_route keeps
 * more specific prefixes ahead of the routes that cover them.
 */
#include "origin/routes.h"

#include "platform/url.h"
#include "platform/utf8.h"
#include "store/private_file.h"
#include "store/private_json.h"
#include "store/private_lock.h"
#include "store/settings.h"

namespace keplux {
namespace {

constexpr std::string_view kNotLoopbackMessage =
    "Local proxies accept loopback HTTP only, without credentials, a query, or a fragment";
constexpr std::string_view kUnparsedTargetMessage =
    "Use a loopback HTTP address, such as http://127.0.0.1:8080";
constexpr std::string_view kFolderPathMessage =
    "Origin folder paths must be absolute and printable";

// False for text that isn't UTF-8 or holds a C0 or C1 control character or DEL.
bool printable_utf8(std::string_view text) {
  // The loop relies on next_code_point moving pos past each code point. An invalid sequence or a
  // control code point ends it with false, and empty text passes.
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto c = next_code_point(text, pos);
    if (!c || is_control_code_point(*c)) return false;
  }
  return true;
}

bool check_folder_path(std::string_view path) {
  // Only the leading '/' and printable UTF-8 are checked, so "/" alone passes.
  return path.starts_with('/') && printable_utf8(path);
}

// Null when the member is absent or not a string, so callers treat a wrong type like a missing
// member.
const nlohmann::json* string_member(const nlohmann::json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return nullptr;
  return &*it;
}

// Nothing for a non-object, a missing or non-string id, prefix or kind, a kind other than folder
// or http, or a missing path or url. validate_routes reports all of these as
// kInvalidRoutesMessage. Extra members are ignored.
std::optional<Route> decode_route(const nlohmann::json& value) {
  if (!value.is_object()) return std::nullopt;
  const nlohmann::json* id = string_member(value, "id");
  const nlohmann::json* prefix = string_member(value, "prefix");
  const nlohmann::json* kind = string_member(value, "kind");
  if (id == nullptr || prefix == nullptr || kind == nullptr) return std::nullopt;
  // The Folder placeholder is replaced by one of the branches below, or the route is dropped.
  Route route{id->get<std::string>(), prefix->get<std::string>(), Folder{}};
  if (*kind == "folder") {
    const nlohmann::json* path = string_member(value, "path");
    if (path == nullptr) return std::nullopt;
    route.target = Folder{path->get<std::string>()};
  } else if (*kind == "http") {
    const nlohmann::json* url = string_member(value, "url");
    if (url == nullptr) return std::nullopt;
    // The URL is kept exactly as stored; validate_routes parses and checks it afterwards.
    route.target = Http{url->get<std::string>()};
  } else {
    return std::nullopt;
  }
  return route;
}

}  // namespace

bool route_covers(std::string_view path, std::string_view prefix) {
  if (prefix == "/") return true;
  if (!path.starts_with(prefix)) return false;
  // Example: prefix /tools and path /tools/a pass the starts_with test, and path[6] is '/', so the
  // path is covered; /toolsx has 'x' there. An equal length returns before the index, so it never
  // reads past the end.
  return path.size() == prefix.size() || path[prefix.size()] == '/';
}

bool is_reserved_path(std::string_view path) {
  // Through route_covers, each reserved path also reserves everything below it, but not /apix or
  // /.well-known.
  for (std::string_view reserved : {"/api", "/ws", "/.well-known/keplux"}) {
    if (route_covers(path, reserved)) return true;
  }
  return false;
}

Result<std::string> normalize_prefix(std::string_view text) {
  const auto refuse = [] { return fail(std::string(kBadPrefixMessage)); };
  // The root is handled first: stripping its slash would leave empty text, which fails the
  // leading-slash test.
  if (text == "/") return std::string("/");
  while (text.ends_with('/')) text.remove_suffix(1);
  // Length is measured after the trailing slashes go, so "/" with 255 letters and "//" is 256
  // bytes and passes. "//" strips to empty text and is refused here.
  if (text.size() > kMaxPrefixBytes || !text.starts_with('/')) return refuse();
  if (text.find_first_of("%?#\\") != std::string_view::npos) return refuse();
  if (!printable_utf8(text)) return refuse();
  std::string_view rest = text.substr(1);
  while (true) {
    const std::size_t slash = rest.find('/');
    const std::string_view segment = rest.substr(0, slash);
    // Every slash-separated segment must be non-empty and not a dot segment: "/a//b" fails on its
    // empty middle segment.
    if (segment.empty() || segment == "." || segment == "..") return refuse();
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  // The reserved check runs on the normalised text, so "/api/" is refused as "/api".
  if (is_reserved_path(text)) return refuse();
  return std::string(text);
}

Result<std::string> check_loopback_target(std::string_view text) {
  auto url = loopback_target_url(text);
  if (!url) return fail(std::move(url.error()));
  return url->href();
}

Result<Url> loopback_target_url(std::string_view text) {
  std::optional<Url> url = parse_url(text);
  if (!url) return fail(std::string(kUnparsedTargetMessage));
  const bool loopback_host =
      url->host && (*url->host == "[::1]" || *url->host == "localhost" || *url->host == "127.0.0.1");
  if (url->scheme != "http" || url->has_credentials() || url->query || url->fragment ||
      !loopback_host) {
    return fail(std::string(kNotLoopbackMessage));
  }
  if (*url->host == "localhost" && (!url->set_hostname("127.0.0.1") || *url->host != "127.0.0.1")) {
    return fail("Invalid loopback target");
  }
  return std::move(*url);
}

bool is_valid_rule_id(std::string_view id) {
  // The check goes byte by byte, so any non-ASCII byte fails.
  if (id.empty() || id.size() > 128) return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

Result<std::string> new_rule_id() {
  auto identifier = private_identifier();
  if (!identifier) return fail(identifier.error());
  // Takes the first 12 characters of the identifier's text; substr gives the whole text if it is
  // shorter.
  return "r-" + identifier->substr(0, 12);
}

nlohmann::json route_json(const Route& route) {
  // The JSON library keeps object keys in ascending order, so dump() gives id, kind, path or url,
  // then prefix.
  nlohmann::json out = {{"id", route.id}, {"prefix", route.prefix}};
  if (const auto* folder = std::get_if<Folder>(&route.target)) {
    out["kind"] = "folder";
    out["path"] = folder->path;
  } else {
    out["kind"] = "http";
    out["url"] = std::get<Http>(route.target).url;
  }
  return out;
}

nlohmann::json routes_json(const std::vector<Route>& routes) {
  nlohmann::json out = nlohmann::json::array();
  for (const Route& route : routes) out.push_back(route_json(route));
  return out;
}

Result<std::vector<Route>> validate_routes(const nlohmann::json& value) {
  if (!value.is_array()) return fail(std::string(kInvalidRoutesMessage));
  std::vector<Route> routes;
  for (const nlohmann::json& element : value) {
    std::optional<Route> route = decode_route(element);
    // One undecodable element fails the whole list.
    if (!route) return fail(std::string(kInvalidRoutesMessage));
    routes.push_back(std::move(*route));
  }
  // The count is checked only after every element decodes, so a malformed list of 33 reports the
  // shape error instead.
  if (routes.size() > kMaxRoutesPerApp) {
    return fail("At most 32 local Origin routes are supported per app");
  }
  // Routes are checked in order and the first failure is returned, so the message belongs to the
  // earliest bad route.
  for (std::size_t i = 0; i < routes.size(); ++i) {
    Route& route = routes[i];
    bool seen = false;
    for (std::size_t j = 0; j < i; ++j) {
      // Each route is compared only with earlier ones, so a repeated ID or prefix fails at its
      // second occurrence. At 32 routes that is at most 496 comparisons.
      seen = seen || routes[j].id == route.id || routes[j].prefix == route.prefix;
    }
    if (!is_valid_rule_id(route.id) || seen) return fail(std::string(kDuplicateRoutesMessage));
    auto prefix = normalize_prefix(route.prefix);
    if (!prefix) return fail(prefix.error());
    // A prefix that normalises to other text, such as /tools/, is refused, so every stored prefix
    // is already in normal form.
    if (*prefix != route.prefix) return fail(std::string(kDuplicateRoutesMessage));
    if (auto* http = std::get_if<Http>(&route.target)) {
      auto target = loopback_target_url(http->url);
      if (!target) return fail(std::move(target.error()));
      http->loopback = std::make_shared<const Url>(std::move(*target));
    } else if (!check_folder_path(std::get<Folder>(route.target).path)) {
      return fail(std::string(kFolderPathMessage));
    }
  }
  return routes;
}

Result<std::vector<Route>> load_routes(const StoragePaths& paths, const StoredApp& app) {
  auto settings = load_settings(paths, kRoutesDocument);
  if (!settings) return fail(settings.error());
  const nlohmann::json& apps = (*settings)["apps"];
  auto it = apps.find(selection_key(app));
  // An app with no key yet has no routes, which is not an error.
  if (it == apps.end()) return std::vector<Route>{};
  return validate_routes(*it);
}

Result<std::vector<Route>> insert_route(std::vector<Route> routes, Route route) {
  // Only the prefix is compared here; a repeated ID is caught when update_routes validates the
  // changed list again.
  for (const Route& existing : routes) {
    if (existing.prefix == route.prefix) {
      return fail("That path already has a local route; remove it before replacing it");
    }
  }
  auto at = routes.begin();
  while (at != routes.end() && !route_covers(route.prefix, at->prefix)) ++at;
  routes.insert(at, std::move(route));
  return routes;
}

Result<void> update_routes(
    const StoragePaths& paths, const StoredApp& app,
    const std::function<Result<std::vector<Route>>(std::vector<Route>)>& change) {
  // The lock lives in `lock` until return, so it spans the load, the change and the save.
  auto lock = lock_store(paths);
  if (!lock) return fail(lock.error());
  auto settings = load_settings(paths, kRoutesDocument);
  if (!settings) return fail(settings.error());
  nlohmann::json& apps = (*settings)["apps"];
  const std::string key = selection_key(app);
  std::vector<Route> current;
  if (auto it = apps.find(key); it != apps.end()) {
    auto valid = validate_routes(*it);
    // A stored list that no longer validates blocks every change, removals included.
    if (!valid) return fail(valid.error());
    current = std::move(*valid);
  }
  auto changed = change(std::move(current));
  if (!changed) return fail(changed.error());
  nlohmann::json stored = routes_json(*changed);
  // The changed list is validated again in its stored form. A 33rd route fails here, and nothing
  // is written.
  if (auto valid = validate_routes(stored); !valid) return fail(valid.error());
  // An emptied list is stored as [] under the key rather than removed.
  apps[key] = std::move(stored);
  return save_settings(paths, kRoutesDocument, *settings);
}

}  // namespace keplux
