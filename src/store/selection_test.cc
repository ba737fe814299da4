/*
 * Drives the selection store end to end on a temporary tree: a write, read and clear round trip,
 * clearing when nothing is selected, and malformed or unsafe files that must be reported without
 * being changed. Assertions check exact file bytes, the file mode and the directory listing, so
 * they fix the on-disk format as well as the results.
 */
#include "store/selection.h"

#include <gtest/gtest.h>

#include "support/files.h"
#include "support/temp_tree.h"

namespace keplux {
namespace {

using test::list_dir;
using test::read_file;
using test::snapshot;
using test::TempTree;

TEST(Selection, WriteReadClear) {
  TempTree tree;
  StoragePaths paths = tree.paths();
  const std::string key = "https://gateway.keplux.dev/|abcdefghijkl";

  auto none = read_selection(paths, "named-dinner");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  ASSERT_TRUE(write_selection(paths, "named-dinner", key));
  EXPECT_EQ(read_file(paths.sessions_dir / "named-dinner.json"),
            "{\n  \"app\": \"https://gateway.keplux.dev/|abcdefghijkl\",\n  \"version\": 1\n}\n");
  EXPECT_EQ(test::file_mode(paths.sessions_dir / "named-dinner.json"), 0600);
  auto selected = read_selection(paths, "named-dinner");
  ASSERT_TRUE(selected);
  EXPECT_EQ(*selected, key);
  // Another context is unaffected.
  EXPECT_FALSE(*read_selection(paths, "named-lunch"));

  ASSERT_TRUE(clear_selection(paths, "named-dinner"));
  EXPECT_FALSE(*read_selection(paths, "named-dinner"));
  // Clearing removes only the JSON document; the session's lock file stays.
  EXPECT_EQ(list_dir(paths.sessions_dir), std::vector<std::string>{"named-dinner.lock"});
}

TEST(Selection, ClearingNothingCreatesOnlyTheLock) {
  TempTree tree;
  StoragePaths paths = tree.paths();
  ASSERT_TRUE(clear_selection(paths, "tty-ab-1-2-3"));
  // Even with no selection the lock is taken, so CONTEXT.lock is the one file created.
  EXPECT_EQ(list_dir(paths.sessions_dir), std::vector<std::string>{"tty-ab-1-2-3.lock"});
}

TEST(Selection, MalformedFilesAreReportedAndKept) {
  TempTree tree;
  StoragePaths paths = tree.paths();
  auto file = paths.sessions_dir / "named-x.json";
  struct Case {
    const char* text;
    const char* message;  // nullptr: no selection
  };
  // The first two cases mean no selection; the others fail either the version-1 object check or
  // the string check on app, each with its own message.
  const Case cases[] = {
      {R"({"app": null, "version": 1})", nullptr},
      {R"({"version": 1})", nullptr},
      {R"({"app": "k", "version": 2})", "Unrecognized session format; it was not overwritten"},
      {R"({"app": "k", "version": "1"})", "Unrecognized session format; it was not overwritten"},
      {R"({"app": "k"})", "Unrecognized session format; it was not overwritten"},
      {R"(["k"])", "Unrecognized session format; it was not overwritten"},
      {R"({"app": 5, "version": 1})", "The session selection is invalid"},
      {R"({"app": ["k"], "version": 1})", "The session selection is invalid"},
  };
  for (const auto& c : cases) {
    test::write_file(file, c.text);
    std::string before = snapshot(file);
    auto read = read_selection(paths, "named-x");
    // Both calls run on every case, and the later snapshot shows neither changed the file,
    // including clear_selection when nothing is selected.
    auto cleared = clear_selection(paths, "named-x");
    if (c.message) {
      ASSERT_FALSE(read) << c.text;
      EXPECT_EQ(read.error(), c.message) << c.text;
      ASSERT_FALSE(cleared) << c.text;
      EXPECT_EQ(cleared.error(), c.message) << c.text;
    } else {
      ASSERT_TRUE(read) << c.text << ": " << read.error();
      EXPECT_FALSE(*read) << c.text;
      EXPECT_TRUE(cleared) << c.text;
    }
    EXPECT_EQ(snapshot(file), before) << c.text;
  }

  // With mode 0644 the private-file check rejects the read, and the write fails with the same
  // error, leaving the old bytes in place.
  test::write_file(file, R"({"app": "k", "version": 1})", 0644);
  auto read = read_selection(paths, "named-x");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(),
            "Private files must be regular, owned by you, unlinked elsewhere, and mode 600: " +
                file.string());
  auto written = write_selection(paths, "named-x", "other");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), read.error());
  EXPECT_EQ(read_file(file), R"({"app": "k", "version": 1})");
}

}  // namespace
}  // namespace keplux
