// Advisory whole-file locks that serialise read-modify-write sequences between processes:
// the store lock, named locks for long-running work, and one lock per session context.
#pragma once

#include <string_view>

#include "platform/result.h"
#include "store/private_file.h"
#include "store/storage_paths.h"

namespace keplux {

// Holds an exclusive flock on an open lock file until it is destroyed (closing the file ends the
// lock). Move-only.
class PrivateLock {
 public:
  explicit PrivateLock(UniqueFd file) : file_(std::move(file)) {}
  PrivateLock(PrivateLock&&) noexcept = default;
  PrivateLock& operator=(PrivateLock&&) noexcept = default;

  // Ends the lock before the object goes away.
  void release() { file_.reset(); }

 private:
  UniqueFd file_;
};

// Opens (creating if needed) the private lock file `name` in `dir` and takes an exclusive lock,
// polling every 20 ms for at most 5 s. The lock is per open file: a second lock on the same file
// from the same process waits like any other holder, so never nest two locks on one file.
Result<PrivateLock> lock_private(const PrivateDir& dir, std::string_view name);

// `apps.lock` in the data directory: guards apps.json, labels.json and settings documents.
Result<PrivateLock> lock_store(const StoragePaths& paths);

// `NAME.lock` in the data directory; NAME is 1 to 128 of A-Z, a-z, 0-9 and '-'.
Result<PrivateLock> lock_named(const StoragePaths& paths, std::string_view name);

// `CONTEXT.lock` in the sessions directory, for one session context.
Result<PrivateLock> lock_session(const StoragePaths& paths, std::string_view context);

}  // namespace keplux
