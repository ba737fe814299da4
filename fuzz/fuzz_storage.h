// Private storage for the fuzz targets that read or write the program's files: a data and a
// sessions folder inside the run's scratch folder, prepared once.
#pragma once

#include <cstdlib>

#include "fuzz_support.h"
#include "store/storage_paths.h"

namespace keplux::fuzz {

inline const StoragePaths& storage() {
  static const StoragePaths paths = [] {
    auto data = prepare_private_dir(scratch().path() / "data");
    auto sessions = prepare_private_dir(scratch().path() / "sessions");
    if (!data || !sessions) std::abort();
    return StoragePaths{data->path(), sessions->path(), *data, *sessions};
  }();
  return paths;
}

}  // namespace keplux::fuzz
