// The routes of one app as `origin run` needs them for every relayed request: read again only
// when the routes file has changed since the last read, which a stat of it tells.
#pragma once

#include <sys/stat.h>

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
  // those are unchanged it is given again. Anything else, failures included, comes from a
  // fresh `load_routes`.
  Result<std::vector<Route>> load();

 private:
  const StoragePaths& paths_;
  const StoredApp& app_;
  std::optional<struct stat> seen_;  // the file as it was when `routes_` was read
  std::vector<Route> routes_;
};

}  // namespace keplux
