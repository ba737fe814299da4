// A small private API under each app's /api/, matching what the catalog describes: capacity,
// a message list, a key-value store (p10) and a webhooks view whose reply carries
// credential-looking sample values, so that the command line's redaction can be tried.
#pragma once

#include <string_view>

#include "context.h"

namespace keplux::devgw {

inline constexpr int64_t kMaxMessages = 1000;
inline constexpr size_t kMaxMessageBytes = 4096;
inline constexpr int64_t kMaxKeys = 1000;
inline constexpr size_t kMaxValueBytes = 65536;
inline constexpr size_t kMaxKeyLength = 200;
inline constexpr int64_t kStorageLimitBytes = 536870912;

// `raw_path` starts with "/api/"; the caller has already checked the key.
void handle_private_api(Context& ctx, Call& call, const AppRecord& app, std::string_view raw_path);

}  // namespace keplux::devgw
