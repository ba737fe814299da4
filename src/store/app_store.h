// The app store (`apps.json`): every app created from this machine with its management key,
// keyed by selection key.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/result.h"
#include "store/storage_paths.h"

namespace keplux {

// One saved app, as the platform returned it at creation. What each field means and when a
// record may be trusted is the apps subsystem's business; here it is five strings.
struct StoredApp {
  std::string app_id;          // "appId"
  std::string base_url;        // "baseUrl": the gateway's base URL text
  std::string canonical_url;   // "canonicalUrl"
  std::string control;         // "control"
  std::string management_key;  // "managementKey": a secret, never printed
  bool operator==(const StoredApp&) const = default;
};

// The content of apps.json.
struct Database {
  std::uint64_t version = 1;
  std::map<std::string, StoredApp> apps;  // by selection key
};

// `BASEURL|APPID`: the key of apps.json, labels.json and session selections.
std::string selection_key(std::string_view base_url, std::string_view app_id);
inline std::string selection_key(const StoredApp& app) {
  return selection_key(app.base_url, app.app_id);
}

// A StoredApp from JSON: all five members required strings, others ignored.
std::optional<StoredApp> decode_stored_app(const nlohmann::json& value);
// Members in the record's order: appId, baseUrl, canonicalUrl, control, managementKey.
nlohmann::ordered_json encode_stored_app(const StoredApp& app);

// apps.json as JSON and back; `version` is written before `apps`.
std::optional<Database> decode_database(const nlohmann::json& document);
nlohmann::ordered_json encode_database(const Database& database);

// The store (empty when apps.json is absent). Takes no lock: callers that change the store
// hold lock_store around load and replace.
Result<Database> load_store(const StoragePaths& paths);

// Saves a new app under its selection key; never replaces a saved one. Holds lock_store.
Result<void> add_app(const StoragePaths& paths, const StoredApp& app);

}  // namespace keplux
