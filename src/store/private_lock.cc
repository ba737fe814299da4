/*
 * Takes exclusive advisory locks on private lock files. lock_private opens or creates the file
 * through open_private_file, then retries a non-blocking flock until it succeeds or the wait limit
 * passes. The other three functions only choose the directory and file name, checking names the
 * caller supplies first. The returned PrivateLock owns the open descriptor, so the lock lasts as
 * long as that object.
 */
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
  // Checked before any file is opened, so a rejected name creates nothing; 128 characters is still
  // accepted and 129 is not.
  if (name.empty() || name.size() > 128) return false;
  for (char c : name) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

Result<PrivateLock> lock_private(const PrivateDir& dir, std::string_view name) {
  auto file = open_private_file(dir, name, true);
  if (!file) return fail(file.error());

  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    if (::flock(file->get(), LOCK_EX | LOCK_NB) == 0) return PrivateLock(std::move(*file));
    // Only a lock held elsewhere is worth waiting for; any other failure will not go away.
    bool held_elsewhere = errno == EWOULDBLOCK || errno == EINTR;
    // The limit is tested only after a failed attempt, so the last try can come up to one 20 ms
    // poll after 5 s.
    if (!held_elsewhere || std::chrono::steady_clock::now() - start > kWaitLimit) {
      return fail("The app store is busy or couldn't be locked; nothing was changed");
    }
    std::this_thread::sleep_for(kPollInterval);
  }
}

Result<PrivateLock> lock_store(const StoragePaths& paths) {
  return lock_private(paths.data, "apps.lock");
}

Result<PrivateLock> lock_named(const StoragePaths& paths, std::string_view name) {
  if (!is_lock_name(name)) return fail("Invalid local lock name");
  return lock_private(paths.data, std::string(name) + ".lock");
}

Result<PrivateLock> lock_session(const StoragePaths& paths, std::string_view context) {
  auto name = session_file_name(context, ".lock");
  if (!name) return fail(name.error());
  return lock_private(paths.sessions, *name);
}

}  // namespace keplux
