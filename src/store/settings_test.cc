#include "store/settings.h"

#include <gtest/gtest.h>

#include "store/private_json.h"
#include "store/store_test_support.h"

namespace keplux {
namespace {

using nlohmann::json;
using test::snapshot;
using test::TempTree;

TEST(SettingsPath, NamesAreShortAndPlain) {
  TempTree tree;
  StoragePaths paths = tree.paths();
  auto ok = settings_path(paths, "origin-routes");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, paths.data_dir / "origin-routes.json");
  EXPECT_TRUE(settings_path(paths, std::string(32, 'a')));
  for (std::string bad : {std::string(33, 'a'), std::string(), std::string("a_b"),
                          std::string("a.b"), std::string("../apps")}) {
    auto path = settings_path(paths, bad);
    ASSERT_FALSE(path) << bad;
    EXPECT_EQ(path.error(), "Invalid local settings name") << bad;
  }
}

TEST(LoadSettings, DefaultsWhenMissingAndRefusesOtherShapes) {
  TempTree tree;
  StoragePaths paths = tree.paths();
  auto missing = load_settings(paths, "origin-routes");
  ASSERT_TRUE(missing) << missing.error();
  EXPECT_EQ(*missing, (json{{"apps", json::object()}, {"version", 1}}));
  EXPECT_TRUE(test::list_dir(paths.data_dir).empty());

  auto file = paths.data_dir / "origin-routes.json";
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
    EXPECT_EQ(snapshot(file), before);
  }

  test::write_file(file, R"({"apps": {"k": {"routes": []}}, "extra": true, "version": 1})");
  auto loaded = load_settings(paths, "origin-routes");
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ((*loaded)["apps"], (json{{"k", {{"routes", json::array()}}}}));
}

}  // namespace
}  // namespace keplux
