/*
 * Implements SiteCache lookup and insert under one mutex. put ignores null or oversized files and
 * empties the whole map when adding a file would pass the total cap.
 */
#include "site_cache.h"

namespace keplux::devgw {

std::shared_ptr<const std::string> SiteCache::find(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto found = files_.find(key);
  return found == files_.end() ? nullptr : found->second;
}

void SiteCache::put(const std::string& key, std::shared_ptr<const std::string> content) {
  if (!content || content->size() > kMaxFileBytes) return;
  std::lock_guard lock(mutex_);
  if (total_ + content->size() > kMaxTotalBytes) {
    files_.clear();
    total_ = 0;
  }
  // emplace keeps an existing entry, so total_ grows only for a new key.
  auto [slot, inserted] = files_.emplace(key, content);
  if (inserted) total_ += content->size();
}

}  // namespace keplux::devgw
