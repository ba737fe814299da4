// The store's in-memory copy of app rows: a read after any change, committed or rolled back,
// gives exactly what the database holds.
#include "store.h"

#include <gtest/gtest.h>

#include "support/temp_tree.h"

namespace keplux::devgw {
namespace {

AppRecord sample_app() {
  AppRecord app;
  app.app_id = "abcdefghijkl";
  app.key_digest = std::string(32, 'k');
  app.created_at = 100;
  app.expires_at = 1000;
  app.revision = 1;
  return app;
}

AppRecord read(Store& store, const std::string& id) {
  Result<std::optional<AppRecord>> found = store.find_app(id);
  if (!found || !*found) {
    ADD_FAILURE() << "app " << id << " not found";
    return {};
  }
  return **found;
}

TEST(StoreAppCache, ReadsFollowEveryCommittedChange) {
  test::TempTree dir;
  auto store = Store::open(dir.str() + "/db.sqlite3");
  ASSERT_TRUE(store) << store.error();
  Store& s = **store;
  ASSERT_TRUE(s.insert_app(sample_app()));
  ASSERT_FALSE(read(s, "abcdefghijkl").selector);  // now held in memory

  ASSERT_TRUE(s.set_publication("abcdefghijkl", "sel-1", 10, 2, 500));
  AppRecord published = read(s, "abcdefghijkl");
  EXPECT_EQ(published.selector, "sel-1");
  EXPECT_EQ(published.site_files, 2);
  EXPECT_EQ(published.published_at, 500);

  ASSERT_TRUE(s.set_lifetime("abcdefghijkl", std::nullopt, 2));
  AppRecord renewed = read(s, "abcdefghijkl");
  EXPECT_EQ(renewed.expires_at, std::nullopt);
  EXPECT_EQ(renewed.revision, 2);
  EXPECT_EQ(renewed.selector, "sel-1");

  // A change made in a transaction is visible once committed, including to the transaction.
  ASSERT_TRUE(s.transaction([&]() -> Result<void> {
    if (Result<void> r = s.set_lifetime("abcdefghijkl", 2000, 3); !r) return r;
    EXPECT_EQ(read(s, "abcdefghijkl").revision, 3);
    return s.set_publication("abcdefghijkl", "sel-2", 20, 3, 600);
  }));
  AppRecord after = read(s, "abcdefghijkl");
  EXPECT_EQ(after.revision, 3);
  EXPECT_EQ(after.expires_at, 2000);
  EXPECT_EQ(after.selector, "sel-2");

  Result<std::optional<AppRecord>> missing = s.find_app("nosuchapp000");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
}

TEST(StoreAppCache, RolledBackChangesAreNeverSeen) {
  test::TempTree dir;
  auto store = Store::open(dir.str() + "/db.sqlite3");
  ASSERT_TRUE(store) << store.error();
  Store& s = **store;
  ASSERT_TRUE(s.insert_app(sample_app()));
  ASSERT_TRUE(s.set_publication("abcdefghijkl", "sel-1", 10, 2, 500));
  ASSERT_EQ(read(s, "abcdefghijkl").selector, "sel-1");

  Result<void> tx = s.transaction([&]() -> Result<void> {
    if (Result<void> r = s.set_publication("abcdefghijkl", "sel-2", 20, 3, 600); !r) return r;
    if (Result<void> r = s.set_lifetime("abcdefghijkl", 5000, 2); !r) return r;
    // Read inside the transaction: it must not be remembered past a rollback.
    EXPECT_EQ(read(s, "abcdefghijkl").selector, "sel-2");
    return fail("given up");
  });
  ASSERT_FALSE(tx);
  AppRecord after = read(s, "abcdefghijkl");
  EXPECT_EQ(after.selector, "sel-1");
  EXPECT_EQ(after.revision, 1);
  EXPECT_EQ(after.expires_at, 1000);
}

}  // namespace
}  // namespace keplux::devgw
