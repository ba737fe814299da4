/*
 * Tests the lock functions against real processes. LockHolder forks a child that takes the store
 * lock, reports over a pipe once it holds it, sleeps, and exits. The parent's constructor blocks
 * on that report, so each test starts only once the lock is really held. The tests time add_app
 * against such holders, and check that lock files are created with mode 600, that an unsafe lock
 * file is refused, and which names lock_named and lock_session accept.
 */
#include "store/private_lock.h"

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "store/app_store.h"
#include "support/files.h"
#include "support/temp_tree.h"

namespace keplux {
namespace {

using test::file_mode;
using test::snapshot;
using test::TempTree;

constexpr const char* kBusy = "The app store is busy or couldn't be locked; nothing was changed";

// A child process that takes the store lock, reports that it holds it, and keeps it for a while.
class LockHolder {
 public:
  LockHolder(const StoragePaths& paths, std::chrono::milliseconds hold) {
    int fds[2];
    if (::pipe(fds) != 0) ADD_FAILURE() << "pipe";
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      auto lock = lock_store(paths);
      char ok = lock ? 'y' : 'n';
      (void)::write(fds[1], &ok, 1);
      std::this_thread::sleep_for(hold);
      ::_exit(0);
    }
    ::close(fds[1]);
    char ok = 0;
    // Reading 'n' and reading nothing, because the child died before writing, both count as
    // failure.
    if (::read(fds[0], &ok, 1) != 1 || ok != 'y') ADD_FAILURE() << "holder didn't get the lock";
    ::close(fds[0]);
  }
  // The child closes its lock file only by exiting, so once this wait returns the store lock is
  // free again.
  ~LockHolder() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

 private:
  pid_t pid_ = -1;
};

StoredApp app_named(const std::string& id) {
  return StoredApp{id, "https://gateway.keplux.dev/", "https://" + id + ".keplux.app/",
                   "https://" + id + ".keplux.app/api/app11", "kpx01.key"};
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Both bounds at once, so the slow part of the suite costs one five-second wait.
TEST(LockPrivate, WaitsForAHolderAtMostFiveSeconds) {
  // Two separate trees, so each holder locks its own apps.lock and the two add_app calls never
  // wait on each other.
  TempTree busy_tree, freed_tree;
  StoragePaths busy = busy_tree.paths();
  StoragePaths freed = freed_tree.paths();
  ASSERT_TRUE(add_app(busy, app_named("aaaaaaaaaaaa")));
  std::string before = snapshot(busy.data_dir / "apps.json");

  // The 6 s hold outlasts the 5 s wait limit, so add_app on busy must fail. The 2 s hold ends
  // partway through the wait, so add_app on freed must succeed.
  LockHolder long_holder(busy, std::chrono::seconds(6));
  LockHolder short_holder(freed, std::chrono::seconds(2));

  Result<void> freed_result;
  double freed_wait = 0;
  std::thread waiter([&] {
    auto start = std::chrono::steady_clock::now();
    freed_result = add_app(freed, app_named("bbbbbbbbbbbb"));
    freed_wait = seconds_since(start);
  });
  auto start = std::chrono::steady_clock::now();
  auto busy_result = add_app(busy, app_named("cccccccccccc"));
  double busy_wait = seconds_since(start);
  waiter.join();

  ASSERT_FALSE(busy_result);
  EXPECT_EQ(busy_result.error(), kBusy);
  // Between 4.9 and 5.9 s: the 5 s limit plus up to one poll interval and scheduling slack.
  EXPECT_GE(busy_wait, 4.9);
  EXPECT_LT(busy_wait, 5.9);
  // The refused add_app must leave apps.json byte for byte as it was.
  EXPECT_EQ(snapshot(busy.data_dir / "apps.json"), before);

  ASSERT_TRUE(freed_result) << freed_result.error();
  // The short holder's 2 s began before the waiter started, so this wait can fall a little short
  // of 2 s. The lower bound of 1.5 s allows for that.
  EXPECT_GE(freed_wait, 1.5);
  EXPECT_LT(freed_wait, 4.5);
  auto store = load_store(freed);
  ASSERT_TRUE(store);
  EXPECT_EQ(store->apps.size(), 1u);
}

TEST(LockPrivate, GuardReleasesOnDestructionAndLockFileIsPrivate) {
  TempTree tree;
  StoragePaths paths = tree.paths();
  {
    auto lock = lock_store(paths);
    ASSERT_TRUE(lock) << lock.error();
    EXPECT_EQ(file_mode(paths.data_dir / "apps.lock"), 0600);
  }
  // Released: another process gets it straight away.
  auto start = std::chrono::steady_clock::now();
  { LockHolder holder(paths, std::chrono::milliseconds(0)); }
  // If the scope's lock were still held, the child would poll for up to 5 s and then report
  // failure instead of 'y'.
  EXPECT_LT(seconds_since(start), 1.0);
}

TEST(LockPrivate, RefusesAnUnsafeLockFile) {
  TempTree tree;
  StoragePaths paths = tree.paths();
  auto lock_file = paths.data_dir / "apps.lock";
  // An existing lock file with mode 0644 fails the private-file checks. The last expectation shows
  // that refusing it leaves its mode as it was.
  test::write_file(lock_file, "", 0644);
  auto lock = lock_store(paths);
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error(),
            "Private files must be regular, owned by you, unlinked elsewhere, and mode 600: " +
                lock_file.string());
  EXPECT_EQ(file_mode(lock_file), 0644);
}

TEST(LockNamed, AcceptsOnlyShortPlainNames) {
  TempTree tree;
  StoragePaths paths = tree.paths();
  struct Case {
    std::string name;
    bool valid;
  };
  // Each valid lock is a temporary released at the end of its loop pass. The two-byte UTF-8 name
  // fails because both of its bytes fall outside A-Z, a-z, 0-9 and '-'.
  const Case cases[] = {
      {"publish-0123abcd", true}, {std::string(128, 'Z'), true}, {"a", true},
      {"", false},  {std::string(129, 'a'), false}, {"a_b", false}, {"a.b", false},
      {"../x", false}, {"a b", false}, {"\xC3\xA9", false},
  };
  for (const auto& c : cases) {
    auto lock = lock_named(paths, c.name);
    if (c.valid) {
      ASSERT_TRUE(lock) << c.name << ": " << lock.error();
      EXPECT_EQ(file_mode(paths.data_dir / (c.name + ".lock")), 0600) << c.name;
    } else {
      ASSERT_FALSE(lock) << c.name;
      EXPECT_EQ(lock.error(), "Invalid local lock name") << c.name;
    }
  }
  // Only the valid names left lock files behind.
  EXPECT_EQ(test::list_dir(paths.data_dir).size(), 3u);
}

TEST(LockSession, UsesTheSessionsDirectory) {
  TempTree tree;
  StoragePaths paths = tree.paths();
  ASSERT_TRUE(lock_session(paths, "named-dinner"));
  EXPECT_EQ(file_mode(paths.sessions_dir / "named-dinner.lock"), 0600);
  // The message comes from session_file_name, and lock_session passes it on unchanged.
  auto odd = lock_session(paths, "../escape");
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error(), "Invalid inherited terminal context");
}

}  // namespace
}  // namespace keplux
