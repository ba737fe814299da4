#include "store/private_lock.h"

#include <sys/file.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "store/session_context.h"

namespace keplux {

namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(20);
constexpr auto kWaitLimit = std::chrono::seconds(5);

bool is_lock_name(std::string_view name) {
  if (name.empty() || name.size() > 128) return false;
  for (char c : name) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

Result<PrivateLock> lock_private(const std::filesystem::path& lock_file) {
  auto file = open_private_file(lock_file, true);
  if (!file) return fail(file.error());

  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    if (::flock(file->get(), LOCK_EX | LOCK_NB) == 0) return PrivateLock(std::move(*file));
    // Only a lock held elsewhere is worth waiting for; any other failure will not go away.
    bool held_elsewhere = errno == EWOULDBLOCK || errno == EINTR;
    if (!held_elsewhere || std::chrono::steady_clock::now() - start > kWaitLimit) {
      return fail("The app store is busy or couldn't be locked; nothing was changed");
    }
    std::this_thread::sleep_for(kPollInterval);
  }
}

Result<PrivateLock> lock_store(const StoragePaths& paths) {
  return lock_private(paths.data_dir / "apps.lock");
}

Result<PrivateLock> lock_named(const StoragePaths& paths, std::string_view name) {
  if (!is_lock_name(name)) return fail("Invalid local lock name");
  return lock_private(paths.data_dir / (std::string(name) + ".lock"));
}

Result<PrivateLock> lock_session(const StoragePaths& paths, std::string_view context) {
  auto file = session_file(paths, context, ".lock");
  if (!file) return fail(file.error());
  return lock_private(*file);
}

}  // namespace keplux
