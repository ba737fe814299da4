/*
 * Answers the current time from the injected clock or the system clock, and keeps the busy upload
 * ids and per-app public traffic totals under one private mutex.
 */
#include "context.h"

#include <ctime>

namespace keplux::devgw {

int64_t Context::now() const {
  if (options.clock) return options.clock();
  return static_cast<int64_t>(std::time(nullptr));
}

bool Context::claim_upload(const std::string& upload_id) {
  std::lock_guard lock(mutex_);
  // insert reports false for an id that is already present, so a second claim fails until the id
  // is released.
  return busy_uploads_.insert(upload_id).second;
}

void Context::release_upload(const std::string& upload_id) {
  std::lock_guard lock(mutex_);
  busy_uploads_.erase(upload_id);
}

void Context::count_public(const std::string& app_id, int64_t bytes) {
  std::lock_guard lock(mutex_);
  Usage& u = usage_[app_id];
  ++u.requests;
  u.bytes += bytes;
}

Usage Context::usage(const std::string& app_id) {
  std::lock_guard lock(mutex_);
  auto it = usage_.find(app_id);
  return it == usage_.end() ? Usage{} : it->second;
}

}  // namespace keplux::devgw
