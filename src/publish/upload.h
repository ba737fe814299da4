// Sending a bundle to an app: one request for a small bundle, otherwise a resumable upload
// session whose checkpoint lets the next run continue at the byte the platform confirmed.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "http/client.h"
#include "platform/result.h"
#include "publish/bundle.h"
#include "store/app_store.h"
#include "store/storage_paths.h"

namespace keplux {

inline constexpr std::uint64_t kSingleRequestMaxBytes = 94371840;  // 90 MiB
inline constexpr std::uint64_t kMaxChunkBytes = 4194304;           // 4 MiB

// Called after each confirmed chunk with the bytes the platform holds so far.
using UploadProgress = std::function<void(std::uint64_t bytes)>;

// The checkpoint file name for this app and bundle: 64 hex digits.
std::string checkpoint_name(const StoredApp& app, const BundleInfo& bundle);

// Uploads the bundle and returns the platform's completion reply (not yet checked).
Result<nlohmann::json> upload_bundle(const BundleInfo& bundle, const StoredApp& app,
                                     const Client& client, bool chunks, const StoragePaths& paths,
                                     const UploadProgress& progress = {});

// True when the completion reply confirms a publication for this app.
bool publication_confirmed(const nlohmann::json& reply, const StoredApp& app);

}  // namespace keplux
