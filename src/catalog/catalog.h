// The built-in overview of the platform's capabilities (`keplux catalog`).
#pragma once

#include <string>
#include <string_view>

namespace keplux {

struct CatalogEntry {
  std::string_view name;         // at most 14 characters
  std::string_view description;  // one sentence
  std::string_view reference;
};

// The printed forms, each ending in a line feed.
std::string catalog_text();
std::string catalog_json();

// Prints the catalog to standard output; never fails as a command.
void run_catalog(bool json);

}  // namespace keplux
