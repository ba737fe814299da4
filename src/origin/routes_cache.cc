#include "origin/routes_cache.h"

#include <sys/stat.h>
#include <time.h>

#include "store/settings.h"

namespace keplux {
namespace {

bool same_time(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Every write of the routes file replaces it (a new inode); the times, size, mode, owner and
// link count also catch an edit in place, a chmod and a new hard link, which the read refuses.
bool unchanged(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mode == b.st_mode && a.st_uid == b.st_uid && a.st_nlink == b.st_nlink &&
         same_time(a.st_mtim, b.st_mtim) && same_time(a.st_ctim, b.st_ctim);
}

// File times move in clock ticks of a few milliseconds, so an edit in place right after a read
// may leave them as they were. A file written within the last second is read every time.
bool settled(const struct stat& st) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return now.tv_sec - st.st_mtim.tv_sec > 1;
}

}  // namespace

Result<std::shared_ptr<const std::vector<Route>>> RoutesCache::load() {
  if (!file_) {
    if (auto name = settings_file_name(kRoutesDocument)) file_ = paths_.data_dir / *name;
  }
  std::optional<struct stat> now;
  struct stat st {};
  // lstat: a symbolic link in its place is a change (and the read refuses it).
  if (file_ && ::lstat(file_->c_str(), &st) == 0) now = st;
  if (now && seen_ && unchanged(*now, *seen_)) return routes_;
  // Taken before the read: a change that lands during it is seen as a change next time.
  seen_.reset();
  auto routes = load_routes(paths_, app_);
  if (!routes) return fail(std::move(routes.error()));
  routes_ = std::make_shared<const std::vector<Route>>(std::move(*routes));
  if (now && settled(*now)) seen_ = now;
  return routes_;
}

}  // namespace keplux
