// Named settings documents (`NAME.json` in the data directory) that other subsystems keep their
// local, per-app state in; for example the Origin routes.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/result.h"
#include "store/storage_paths.h"

namespace keplux {

// `NAME.json`, the file name in the data directory; NAME is 1 to 32 of A-Z, a-z, 0-9 and '-'.
Result<std::string> settings_file_name(std::string_view name);

// The whole checked document: `{"apps": {...}, "version": 1}`; a missing document reads as
// `apps` empty. Write it back with save_settings while holding lock_store.
Result<nlohmann::json> load_settings(const StoragePaths& paths, std::string_view name);

// Replaces the document atomically (replace_private_json in the data directory).
Result<void> save_settings(const StoragePaths& paths, std::string_view name,
                           const nlohmann::json& document);

}  // namespace keplux
