/*
 * Loads the saved apps with their local titles and notes into the list the terminal interface
 * shows. `load_library` reads the store and label documents together, keeps only apps whose base
 * URL equals the filter's text when a filter is given, and checks each kept record, returning at
 * the first failure. A label found under the same store key supplies the title and notes.
 * `sort_library` then orders the entries by lower-cased label, base URL and app ID.
 */
#include "tui/library.h"

#include <algorithm>
#include <tuple>

#include "app/app_trust.h"
#include "store/app_lookup.h"
#include "tui/display_text.h"

namespace keplux {

const std::string& entry_label(const LibraryEntry& entry) {
  return entry.title ? *entry.title : entry.app.app_id;
}

void sort_library(std::vector<LibraryEntry>& entries) {
  // Lower-casing once per entry, not once per comparison: 1,000 apps sort in a blink.
  std::vector<std::pair<std::string, LibraryEntry*>> keyed;
  keyed.reserve(entries.size());
  // The keys point into `entries`, which must not be resized before the moves below.
  for (auto& entry : entries) keyed.emplace_back(to_lower_full(entry_label(entry)), &entry);
  std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    // Equal lower-cased labels, such as "Notes" and "notes", fall back to base URL and then app
    // ID.
    return std::tie(a.first, a.second->app.base_url, a.second->app.app_id) <
           std::tie(b.first, b.second->app.base_url, b.second->app.app_id);
  });
  std::vector<LibraryEntry> sorted;
  sorted.reserve(entries.size());
  // Moves each entry out through its pointer in sorted order, then replaces the whole vector at
  // once.
  for (auto& [lower, entry] : keyed) sorted.push_back(std::move(*entry));
  entries = std::move(sorted);
}

Result<std::vector<LibraryEntry>> load_library(const StoragePaths& paths, const BaseUrl* filter) {
  auto documents = load_store_and_labels(paths);
  if (!documents) return fail(documents.error());
  std::vector<LibraryEntry> entries;
  entries.reserve(documents->store.apps.size());
  SavedAppChecker checker;
  for (auto& [key, app] : documents->store.apps) {
    // The filter is an exact text match on the base URL.
    if (filter != nullptr && app.base_url != filter->text) continue;
    if (auto checked = checker.check(app); !checked) return fail(checked.error());
    // Apps start without labels; only a label entry under the same key fills them in.
    LibraryEntry entry{std::move(app), std::nullopt, std::nullopt};
    if (auto label = documents->labels.apps.find(key); label != documents->labels.apps.end()) {
      entry.title = std::move(label->second.name);
      entry.notes = std::move(label->second.notes);
    }
    entries.push_back(std::move(entry));
  }
  sort_library(entries);
  return entries;
}

}  // namespace keplux
