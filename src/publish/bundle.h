// The publication bundle: one private, validated ZIP file made from a folder or a ZIP the user
// names, with the fingerprints the upload and its verification rely on.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/result.h"
#include "publish/folder_pack.h"
#include "publish/remove_on_signal.h"
#include "store/private_file.h"
#include "store/storage_paths.h"

namespace keplux {

// The private work file that holds the bundle; removed when this object goes away, whatever
// the outcome of the command, or when a signal ends the process first.
class BundleFile {
 public:
  explicit BundleFile(ReservedFile reserved)
      : reserved_(std::move(reserved)), on_signal_(reserved_.dir.fd(), reserved_.name) {}
  BundleFile(BundleFile&& other) noexcept
      : reserved_(std::move(other.reserved_)), on_signal_(std::move(other.on_signal_)) {
    other.reserved_.name.clear();  // the name is this object's to remove now
  }
  BundleFile& operator=(BundleFile&&) = delete;
  ~BundleFile();

  // How the file is shown to the user (it is reached through its directory handle).
  const std::filesystem::path& path() const { return reserved_.path; }
  const UniqueFd& file() const { return reserved_.file; }

 private:
  ReservedFile reserved_;
  RemoveOnSignal on_signal_;  // after reserved_: let go of before its directory is closed
};

struct BundleInfo {
  std::string sha256;        // of the whole bundle file
  std::uint64_t size = 0;    // bytes
  std::uint64_t files = 0;   // file entries (directories not counted)
  std::string index_sha256;  // of the root index.html's content
  BundleFile work;           // positioned at the start
};

struct BundleOptions {
  unsigned workers = 2;      // compression threads for a folder; 0 compresses inline
  ByteProgress progress{};   // bytes of content read so far (folder packing and validation)
};

// Turns PATH (a folder or a regular ZIP file) into a validated bundle in the data directory.
Result<BundleInfo> build_bundle(const StoragePaths& paths, std::string_view path,
                                const BundleOptions& options = {});

// Validates the bundle already written to `work` (both inputs go through the same checks).
Result<BundleInfo> validate_bundle(BundleFile work, const ByteProgress& progress = {});

}  // namespace keplux
