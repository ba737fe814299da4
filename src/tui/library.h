// The library of saved apps the terminal interface browses: loading it with the labels,
// checking every record, and the order it is shown in.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/base_url.h"
#include "platform/result.h"
#include "store/app_store.h"
#include "store/storage_paths.h"

namespace keplux {

struct LibraryEntry {
  StoredApp app;
  std::optional<std::string> title;
  std::optional<std::string> notes;
};

// The text a row shows and the list is sorted by: the title when set, else the app ID.
const std::string& entry_label(const LibraryEntry& entry);

// Case-insensitive order of the labels (full Unicode lower case, then bytes), then base URL,
// then app ID.
void sort_library(std::vector<LibraryEntry>& entries);

// Every saved app with its labels (only those of `filter`'s gateway when given), each record
// checked with check_saved_app (the first failure is returned), sorted.
Result<std::vector<LibraryEntry>> load_library(const StoragePaths& paths, const BaseUrl* filter);

}  // namespace keplux
