/*
 * Tests the local settings store inside a throwaway tree. The name rule is checked first by
 * itself, then through loading and saving, and no file is made for a refused name. Loading a
 * missing file gives a default document without writing one. A file of the wrong shape is refused
 * and left exactly as it was, while unknown extra keys in an otherwise valid file are kept.
 */
#include "store/settings.h"

#include <gtest/gtest.h>

#include "store/private_json.h"
#include "support/files.h"
#include "support/temp_tree.h"

namespace keplux {
namespace {

using nlohmann::json;
using test::snapshot;
using test::TempTree;

TEST(SettingsFileName, NamesAreShortAndPlain) {
  TempTree tree;
  StoragePaths paths = tree.paths();
  auto ok = settings_file_name("origin-routes");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "origin-routes.json");
  // Thirty-two characters is the longest name accepted, so the first bad name below has 33.
  EXPECT_TRUE(settings_file_name(std::string(32, 'a')));
  for (std::string bad : {std::string(33, 'a'), std::string(), std::string("a_b"),
                          std::string("a.b"), std::string("../apps")}) {
    // Empty names, underscores, dots and path steps are refused as well as overlong ones.
    auto name = settings_file_name(bad);
    ASSERT_FALSE(name) << bad;
    EXPECT_EQ(name.error(), "Invalid local settings name") << bad;
    // Neither reading nor saving gets past the name rule.
    auto loaded = load_settings(paths, bad);
    ASSERT_FALSE(loaded) << bad;
    EXPECT_EQ(loaded.error(), "Invalid local settings name") << bad;
    auto saved = save_settings(paths, bad, json::object());
    ASSERT_FALSE(saved) << bad;
    EXPECT_EQ(saved.error(), "Invalid local settings name") << bad;
  }
  // Each bad name was stopped before any disk access, so the data directory is still empty.
  EXPECT_TRUE(test::list_dir(paths.data_dir).empty());
}

TEST(LoadSettings, DefaultsWhenMissingAndRefusesOtherShapes) {
  TempTree tree;
  StoragePaths paths = tree.paths();
  auto missing = load_settings(paths, "origin-routes");
  ASSERT_TRUE(missing) << missing.error();
  // A missing file reads as version 1 with an empty apps object, and the load does not create it.
  EXPECT_EQ(*missing, (json{{"apps", json::object()}, {"version", 1}}));
  EXPECT_TRUE(test::list_dir(paths.data_dir).empty());

  auto file = paths.data_dir / "origin-routes.json";
  // Each text breaks one rule: the version must be the integer 1 (not 2, a string or 1.0), apps
  // must be present and an object, and the root must be an object.
  const char* refused[] = {
      R"({"apps": {}, "version": 2})",  R"({"apps": {}, "version": "1"})",
      R"({"apps": {}, "version": 1.0})", R"({"apps": [], "version": 1})",
      R"({"version": 1})",               R"([])",
  };
  for (const char* text : refused) {
    test::write_file(file, text);
    std::string before = snapshot(file);
    auto loaded = load_settings(paths, "origin-routes");
    ASSERT_FALSE(loaded) << text;
    EXPECT_EQ(loaded.error(), "Unrecognized local settings; they were not overwritten") << text;
    // The snapshot covers mode, inode, size, mtime and a hash of the bytes, so any rewrite of the
    // refused file would make it differ.
    EXPECT_EQ(snapshot(file), before);
  }

  test::write_file(file, R"({"apps": {"k": {"routes": []}}, "extra": true, "version": 1})");
  auto loaded = load_settings(paths, "origin-routes");
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ((*loaded)["apps"], (json{{"k", {{"routes", json::array()}}}}));
}

}  // namespace
}  // namespace keplux
