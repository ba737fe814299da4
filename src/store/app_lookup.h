// Finding saved apps: one app by ID, local name or the session's selection, and both store
// documents at once for listings.
#pragma once

#include <optional>
#include <string_view>

#include "platform/base_url.h"
#include "platform/result.h"
#include "store/app_store.h"
#include "store/labels.h"
#include "store/storage_paths.h"

namespace keplux {

struct StoreAndLabels {
  Database store;
  Labels labels;
};

// Both documents, read under one lock_store (for listing and the terminal UI).
Result<StoreAndLabels> load_store_and_labels(const StoragePaths& paths);

// One saved app. With `reference`: the apps whose appId equals it exactly, else those whose local
// name equals it; exactly one must match. Without: the app selected for `context`. When given,
// `base_url_filter` must equal the app's baseUrl text. Holds lock_store throughout.
Result<StoredApp> lookup_app(const StoragePaths& paths, std::optional<std::string_view> reference,
                             std::optional<std::string_view> context,
                             const BaseUrl* base_url_filter);

}  // namespace keplux
