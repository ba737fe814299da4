// The routes of one app as `origin run` needs them for every relayed request: read again only
// when the routes file has changed since the last read, which a stat of it tells.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "origin/routes.h"
#include "platform/result.h"
#include "store/app_store.h"
#include "store/storage_paths.h"

namespace keplux {

class RoutesCache {
 public:
  RoutesCache(const StoragePaths& paths, const StoredApp& app) : paths_(paths), app_(app) {}

  // What `load_routes` gives now. A successful read of a file that hasn't changed in the last
  // second is kept with the file's identity, size, times, mode, owner and link count; while
  // those are unchanged the same list is given again, shared rather than copied (every relayed
  // request takes it). Anything else, failures included, comes from a fresh `load_routes`.
  Result<std::shared_ptr<const std::vector<Route>>> load();

 private:
  const StoragePaths& paths_;
  const StoredApp& app_;
  std::optional<std::filesystem::path> file_;  // the routes file, once its name is known
  std::optional<struct stat> seen_;            // the file as it was when `routes_` was read
  std::shared_ptr<const std::vector<Route>> routes_;
};

}  // namespace keplux
