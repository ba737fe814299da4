// Checks a publication bundle (a ZIP archive) before it goes live: the same entry rules,
// limits and credential screening that the command line applies before it uploads.
#pragma once

#include <cstdint>
#include <string>

#include "platform/result.h"

namespace keplux::devgw {

// Limits shared with the command line.
inline constexpr uint64_t kMaxBundleBytes = 536870912;    // 512 MiB, archive and content
inline constexpr uint64_t kMaxBundleEntries = 10000;

struct BundleFacts {
  std::string sha256;        // of the whole archive, lower-case hex
  uint64_t size = 0;         // archive bytes
  uint64_t files = 0;        // file entries (directories not counted)
  std::string index_sha256;  // of the root index.html content
};

// Failures carry the same sentences the command line uses for the same faults.
Result<BundleFacts> check_bundle(const std::string& path);

// The two halves of check_bundle, for callers that must compare the fingerprint first: the
// SHA-256 of the whole file, and the entry checks (which leave `sha256` empty).
Result<std::string> file_sha256(const std::string& path);
Result<BundleFacts> check_bundle_entries(const std::string& path);

}  // namespace keplux::devgw
