#include "store/app_lookup.h"

#include <vector>

#include "store/private_lock.h"
#include "store/selection.h"

namespace keplux {

namespace {

bool passes_filter(const StoredApp& app, const BaseUrl* filter) {
  return filter == nullptr || app.base_url == filter->text;
}

Result<StoredApp> exactly_one(const std::vector<const StoredApp*>& candidates) {
  if (candidates.empty()) return fail("That app isn't saved on this device");
  if (candidates.size() > 1) {
    return fail("That name/ID matches multiple saved apps; use an exact ID and --base-url if needed");
  }
  return *candidates.front();
}

}  // namespace

Result<StoreAndLabels> load_store_and_labels(const StoragePaths& paths) {
  auto lock = lock_store(paths);
  if (!lock) return fail(lock.error());
  auto store = load_store(paths);
  if (!store) return fail(store.error());
  auto labels = load_labels(paths);
  if (!labels) return fail(labels.error());
  return StoreAndLabels{std::move(*store), std::move(*labels)};
}

Result<StoredApp> lookup_app(const StoragePaths& paths, std::optional<std::string_view> reference,
                             std::optional<std::string_view> context,
                             const BaseUrl* base_url_filter) {
  auto lock = lock_store(paths);
  if (!lock) return fail(lock.error());
  auto store = load_store(paths);
  if (!store) return fail(store.error());

  if (reference) {
    // An exact app ID always wins over a local name, even another app's name equal to that ID.
    std::vector<const StoredApp*> candidates;
    for (const auto& [key, app] : store->apps) {
      if (app.app_id == *reference && passes_filter(app, base_url_filter)) {
        candidates.push_back(&app);
      }
    }
    if (!candidates.empty()) return exactly_one(candidates);

    auto labels = load_labels(paths);
    if (!labels) return fail(labels.error());
    for (const auto& [key, app] : store->apps) {
      auto label = labels->apps.find(key);
      if (label != labels->apps.end() && label->second.name == *reference &&
          passes_filter(app, base_url_filter)) {
        candidates.push_back(&app);
      }
    }
    return exactly_one(candidates);
  }

  if (context) {
    auto selected = read_selection(paths, *context);
    if (!selected) return fail(selected.error());
    if (*selected) {
      auto it = store->apps.find(**selected);
      if (it == store->apps.end()) return fail("The selected app isn't in the private store");
      if (!passes_filter(it->second, base_url_filter)) {
        return fail("The selected app belongs to another gateway; select it explicitly with --app");
      }
      return it->second;
    }
  }

  return fail(
      "No app selected here. Run keplux app new, or use keplux app info --app APP_ID (headless "
      "calls can also use --session NAME)");
}

}  // namespace keplux
