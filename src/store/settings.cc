/*
 * Keeps named, versioned JSON settings documents in the data directory. A checked name becomes
 * NAME.json. load_settings gives an empty version-1 document when the file is missing and refuses
 * anything but a version-1 object holding an apps object; save_settings replaces the file whole.
 */
#include "store/settings.h"

#include <string>

#include "store/private_json.h"

namespace keplux {

namespace {

bool is_settings_name(std::string_view name) {
  // 1 to 32 letters, digits or '-', with no '.' or '/', so the file stays in the data directory.
  if (name.empty() || name.size() > 32) return false;
  for (char c : name) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

Result<std::string> settings_file_name(std::string_view name) {
  if (!is_settings_name(name)) return fail("Invalid local settings name");
  return std::string(name) + ".json";
}

Result<nlohmann::json> load_settings(const StoragePaths& paths, std::string_view name) {
  auto file = settings_file_name(name);
  if (!file) return fail(file.error());
  auto document = read_private_json(paths.data, *file);
  if (!document) return fail(document.error());
  if (!*document) return nlohmann::json{{"apps", nlohmann::json::object()}, {"version", 1}};

  const nlohmann::json& settings = **document;
  if (!settings.is_object() || !settings.contains("version") ||
      !is_version_one(settings["version"]) || !settings.contains("apps") ||
      !settings["apps"].is_object()) {
    return fail("Unrecognized local settings; they were not overwritten");
  }
  // The checked document is moved out of the result rather than copied.
  return std::move(**document);
}

Result<void> save_settings(const StoragePaths& paths, std::string_view name,
                           const nlohmann::json& document) {
  auto file = settings_file_name(name);
  if (!file) return fail(file.error());
  return replace_private_json(paths.data, *file, document);
}

}  // namespace keplux
