// The app selected for a session context: `CONTEXT.json` in the sessions directory holding the
// app's selection key.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"
#include "store/storage_paths.h"

namespace keplux {

// The selected selection key, or nothing when the context has no selection. Takes no lock.
Result<std::optional<std::string>> read_selection(const StoragePaths& paths,
                                                  std::string_view context);

// Selects `selection_key` for the context by atomic replacement (no lock of its own: two
// concurrent selections leave one of them, complete).
Result<void> write_selection(const StoragePaths& paths, std::string_view context,
                             std::string_view selection_key);

// Removes the context's selection under lock_session. No selection is success.
Result<void> clear_selection(const StoragePaths& paths, std::string_view context);

}  // namespace keplux
