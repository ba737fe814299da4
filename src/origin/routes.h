// Origin routes: the per-app, ordered list of path prefixes that a local folder or a loopback
// HTTP service answers while `origin run` runs. The model, its JSON form, the rules every route
// must satisfy, and where the list is kept (the `origin-routes` settings document).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/result.h"
#include "platform/url.h"
#include "store/app_store.h"
#include "store/storage_paths.h"

namespace keplux {

// A local folder, by the absolute path it resolved to when the route was added.
struct Folder {
  std::string path;
  bool operator==(const Folder&) const = default;
};

// A loopback HTTP service, by its base URL.
struct Http {
  std::string url;
  // `url` as loopback_target_url reads it, set by validate_routes: a route list that is loaded
  // once and then answers many requests parses each target once. Empty in a route made
  // elsewhere; the URL is then read when it is needed.
  std::shared_ptr<const Url> loopback{};
  bool operator==(const Http& other) const { return url == other.url; }
};

using Target = std::variant<Folder, Http>;

struct Route {
  std::string id;      // "r-" and 12 hexadecimal digits when made here
  std::string prefix;  // normalised; "/" is the root route
  Target target;
  bool operator==(const Route&) const = default;
};

inline constexpr std::size_t kMaxRoutesPerApp = 32;
inline constexpr std::size_t kMaxPrefixBytes = 256;
inline constexpr std::string_view kRoutesDocument = "origin-routes";

inline constexpr std::string_view kBadPrefixMessage =
    "Use a plain path such as /tools or /files; /api, /ws, and Keplux's well-known routes are "
    "reserved";
inline constexpr std::string_view kInvalidRoutesMessage = "Invalid local Origin routes";
inline constexpr std::string_view kDuplicateRoutesMessage =
    "Invalid or duplicate local Origin routes";

// The root route, a path equal to the prefix, or one that continues it after a "/":
// /tools covers /tools and /tools/a, not /toolsx.
bool route_covers(std::string_view path, std::string_view prefix);

// /api, /ws and /.well-known/keplux and everything below them belong to the platform.
bool is_reserved_path(std::string_view path);

// The prefix as stored (trailing slashes removed), or the route-path message.
Result<std::string> normalize_prefix(std::string_view text);

// The loopback URL (localhost becomes 127.0.0.1), or why the text isn't one.
Result<Url> loopback_target_url(std::string_view text);
// The same, serialised.
Result<std::string> check_loopback_target(std::string_view text);

// A valid rule ID: 1 to 128 ASCII letters, digits, '_' and '-'. Relay IDs use the same shape.
bool is_valid_rule_id(std::string_view id);

// A fresh rule ID: "r-" and the first 12 digits of a private identifier.
Result<std::string> new_rule_id();

// JSON form: {"id", "kind", "path"|"url", "prefix"} (ascending key order).
nlohmann::json route_json(const Route& route);
nlohmann::json routes_json(const std::vector<Route>& routes);

// Reads and checks a stored list: shape, count, IDs, prefixes and targets.
Result<std::vector<Route>> validate_routes(const nlohmann::json& value);

// The app's routes from the settings document (none when absent), validated.
Result<std::vector<Route>> load_routes(const StoragePaths& paths, const StoredApp& app);

// Where `route` goes: just before the first route whose prefix covers its own, else at the end.
// Fails when the prefix is already routed.
Result<std::vector<Route>> insert_route(std::vector<Route> routes, Route route);

// Applies `change` to the app's list while holding lock_store and writes the document only
// when the changed list validates. `change` may fail, and then nothing is written.
Result<void> update_routes(
    const StoragePaths& paths, const StoredApp& app,
    const std::function<Result<std::vector<Route>>(std::vector<Route>)>& change);

}  // namespace keplux
