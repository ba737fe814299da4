#include "store/app_store.h"

#include "store/document_reader.h"
#include "store/private_json.h"
#include "store/private_lock.h"

namespace keplux {

namespace {

constexpr std::string_view kAppsFile = "apps.json";

bool read_string(const nlohmann::json& object, const char* member, std::string& out) {
  auto it = object.find(member);
  if (it == object.end() || !it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

}  // namespace

std::string selection_key(std::string_view base_url, std::string_view app_id) {
  std::string key;
  key.reserve(base_url.size() + 1 + app_id.size());
  key.append(base_url).append("|").append(app_id);
  return key;
}

std::optional<StoredApp> decode_stored_app(const nlohmann::json& value) {
  if (!value.is_object()) return std::nullopt;
  StoredApp app;
  if (!read_string(value, "appId", app.app_id) || !read_string(value, "baseUrl", app.base_url) ||
      !read_string(value, "canonicalUrl", app.canonical_url) ||
      !read_string(value, "control", app.control) ||
      !read_string(value, "managementKey", app.management_key)) {
    return std::nullopt;
  }
  return app;
}

nlohmann::ordered_json encode_stored_app(const StoredApp& app) {
  nlohmann::ordered_json value = nlohmann::ordered_json::object();
  value["appId"] = app.app_id;
  value["baseUrl"] = app.base_url;
  value["canonicalUrl"] = app.canonical_url;
  value["control"] = app.control;
  value["managementKey"] = app.management_key;
  return value;
}

std::optional<Database> decode_database(const nlohmann::json& document) {
  auto envelope = apps_envelope(document);
  if (!envelope) return std::nullopt;
  Database database;
  database.version = envelope->version;
  for (const auto& [key, value] : envelope->apps->items()) {
    auto app = decode_stored_app(value);
    if (!app) return std::nullopt;
    database.apps.emplace(key, std::move(*app));
  }
  return database;
}

nlohmann::ordered_json encode_database(const Database& database) {
  nlohmann::ordered_json document = nlohmann::ordered_json::object();
  document["version"] = database.version;
  nlohmann::ordered_json apps = nlohmann::ordered_json::object();
  // The std::map hands the keys over in byte order, each once.
  for (const auto& [key, app] : database.apps) append_member(apps, key, encode_stored_app(app));
  document["apps"] = std::move(apps);
  return document;
}

Result<Database> load_store(const StoragePaths& paths) {
  auto text = read_private_text(paths.data, kAppsFile);
  if (!text) return fail(text.error());
  if (!*text) return Database{};
  auto database = read_database(**text);
  if (!database && database.error() == DocumentFault::kNotJson) {
    return fail(not_private_json(paths.data, kAppsFile));
  }
  if (!database) return fail("The app store has an unrecognized format; it was not overwritten");
  if (database->version != 1) return fail("This app store needs a different CLI version");
  return std::move(*database);
}

Result<void> add_app(const StoragePaths& paths, const StoredApp& app) {
  auto lock = lock_store(paths);
  if (!lock) return fail(lock.error());
  auto database = load_store(paths);
  if (!database) return fail(database.error());
  // A saved key is never replaced: a second creation reply must not overwrite the first key.
  if (!database->apps.emplace(selection_key(app), app).second) {
    return fail("That app already has a saved key; it was not replaced");
  }
  return replace_private_json(paths.data, kAppsFile, encode_database(*database));
}

}  // namespace keplux
