// Files of published sites kept decompressed in memory, so that a busy page is not inflated
// out of its ZIP bundle on every request. A bundle is named by its SHA-256 and never changes,
// so a file read from it once stays right for as long as that bundle is the one served.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace keplux::devgw {

class SiteCache {
 public:
  // Files larger than this are streamed from the bundle instead.
  static constexpr size_t kMaxFileBytes = 4 * 1024 * 1024;
  // When the cache would grow past this, it starts again empty.
  static constexpr size_t kMaxTotalBytes = 64 * 1024 * 1024;

  // The key of one file of one bundle.
  static std::string key(const std::string& bundle_path, const std::string& file) {
    return bundle_path + '\n' + file;
  }

  std::shared_ptr<const std::string> find(const std::string& key) const;
  void put(const std::string& key, std::shared_ptr<const std::string> content);

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<const std::string>> files_;
  size_t total_ = 0;
};

}  // namespace keplux::devgw
