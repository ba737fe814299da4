#include "store/app_store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>

#include "store/app_lookup.h"
#include "store/private_json.h"
#include "store/selection.h"
#include "support/files.h"
#include "support/temp_tree.h"

namespace keplux {
namespace {

using nlohmann::json;
using test::list_dir;
using test::read_file;
using test::snapshot;
using test::TempTree;

StoredApp make_app(const std::string& base, const std::string& id) {
  return StoredApp{id, base, "https://" + id + ".keplux.app/",
                   "https://" + id + ".keplux.app/api/app11", "kpx01.secret-of-" + id};
}

bool has_temporary_files(const std::filesystem::path& dir) {
  for (const auto& name : list_dir(dir)) {
    if (name.rfind("write-", 0) == 0) return true;
  }
  return false;
}

TEST(AppStore, FreshMachineReadsEmptyAndCreatesNothing) {
  TempTree tree;
  StoragePaths paths = tree.paths();
  auto store = load_store(paths);
  ASSERT_TRUE(store);
  EXPECT_EQ(store->version, 1u);
  EXPECT_TRUE(store->apps.empty());
  auto labels = load_labels(paths);
  ASSERT_TRUE(labels);
  EXPECT_TRUE(labels->apps.empty());
  EXPECT_TRUE(list_dir(paths.data_dir).empty());
}

TEST(AppStore, AddAppWritesTheExactLayoutAndNeverReplacesAKey) {
  TempTree tree;
  StoragePaths paths = tree.paths();
  ASSERT_TRUE(add_app(paths, make_app("https://b.example/", "bbbbbbbbbbbb")));
  ASSERT_TRUE(add_app(paths, make_app("https://a.example/", "aaaaaaaaaaaa")));
  const std::string expected =
      "{\n"
      "  \"version\": 1,\n"
      "  \"apps\": {\n"
      "    \"https://a.example/|aaaaaaaaaaaa\": {\n"
      "      \"appId\": \"aaaaaaaaaaaa\",\n"
      "      \"baseUrl\": \"https://a.example/\",\n"
      "      \"canonicalUrl\": \"https://aaaaaaaaaaaa.keplux.app/\",\n"
      "      \"control\": \"https://aaaaaaaaaaaa.keplux.app/api/app11\",\n"
      "      \"managementKey\": \"kpx01.secret-of-aaaaaaaaaaaa\"\n"
      "    },\n"
      "    \"https://b.example/|bbbbbbbbbbbb\": {\n"
      "      \"appId\": \"bbbbbbbbbbbb\",\n"
      "      \"baseUrl\": \"https://b.example/\",\n"
      "      \"canonicalUrl\": \"https://bbbbbbbbbbbb.keplux.app/\",\n"
      "      \"control\": \"https://bbbbbbbbbbbb.keplux.app/api/app11\",\n"
      "      \"managementKey\": \"kpx01.secret-of-bbbbbbbbbbbb\"\n"
      "    }\n"
      "  }\n"
      "}\n";
  EXPECT_EQ(read_file(paths.data_dir / "apps.json"), expected);
  EXPECT_EQ(test::file_mode(paths.data_dir / "apps.json"), 0600);

  std::string before = snapshot(paths.data_dir / "apps.json");
  StoredApp again = make_app("https://a.example/", "aaaaaaaaaaaa");
  again.management_key = "kpx01.another-key";
  auto added = add_app(paths, again);
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error(), "That app already has a saved key; it was not replaced");
  EXPECT_EQ(snapshot(paths.data_dir / "apps.json"), before);
  EXPECT_EQ(list_dir(paths.data_dir), (std::vector<std::string>{"apps.json", "apps.lock"}));
}

TEST(AppStore, UnknownMembersAreReadAndDroppedOnTheNextWrite) {
  TempTree tree;
  StoragePaths paths = tree.paths();
  test::write_file(paths.data_dir / "apps.json", R"({"apps": {"https://a.example/|aaaaaaaaaaaa":
      {"appId": "aaaaaaaaaaaa", "baseUrl": "https://a.example/", "canonicalUrl": "c",
       "control": "k", "managementKey": "m", "extraMember": [1]}}, "version": 1, "future": {}})");
  auto store = load_store(paths);
  ASSERT_TRUE(store) << store.error();
  EXPECT_EQ(store->apps.at("https://a.example/|aaaaaaaaaaaa").management_key, "m");
  ASSERT_TRUE(add_app(paths, make_app("https://a.example/", "bbbbbbbbbbbb")));
  std::string text = read_file(paths.data_dir / "apps.json");
  EXPECT_EQ(text.find("extraMember"), std::string::npos);
  EXPECT_EQ(text.find("future"), std::string::npos);
  EXPECT_EQ(load_store(paths)->apps.size(), 2u);
}

TEST(AppStore, ShapeRulesForReading) {
  struct Case {
    const char* text;
    const char* message;  // nullptr: accepted
  };
  const char* kUnrecognized = "The app store has an unrecognized format; it was not overwritten";
  const Case cases[] = {
      {R"({"version": 1, "apps": {}})", nullptr},
      {R"({"version": 2, "apps": {}})", "This app store needs a different CLI version"},
      {R"({"version": 0, "apps": {}})", "This app store needs a different CLI version"},
      {R"({"version": "1", "apps": {}})", kUnrecognized},
      {R"({"version": -1, "apps": {}})", kUnrecognized},
      {R"({"version": 1.0, "apps": {}})", kUnrecognized},
      {R"({"version": 2, "apps": []})", kUnrecognized},
      {R"({"apps": {}})", kUnrecognized},
      {R"({"version": 1})", kUnrecognized},
      {R"([])", kUnrecognized},
      {R"({"version": 1, "apps": {"k": {"appId": "a", "baseUrl": "b", "canonicalUrl": "c",
          "control": "d"}}})", kUnrecognized},
      {R"({"version": 1, "apps": {"k": {"appId": "a", "baseUrl": "b", "canonicalUrl": "c",
          "control": "d", "managementKey": null}}})", kUnrecognized},
      {R"({"version": 1, "apps": {"k": "app"}})", kUnrecognized},
  };
  TempTree tree;
  StoragePaths paths = tree.paths();
  for (const auto& c : cases) {
    test::write_file(paths.data_dir / "apps.json", c.text);
    auto store = load_store(paths);
    if (c.message) {
      ASSERT_FALSE(store) << c.text;
      EXPECT_EQ(store.error(), c.message) << c.text;
    } else {
      EXPECT_TRUE(store) << c.text << ": " << store.error();
    }
  }
}

// Every kind of unsafe or unreadable apps.json is refused with its message, by reading and by
// replacing, and left exactly as it was.
TEST(AppStore, RefusedFilesAreLeftUntouched) {
  const std::string valid = R"({"version": 1, "apps": {}})";
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path& file, const std::filesystem::path& dir)> setup;
    std::string read_message;     // from add_app and lookup_app (they read first)
    std::string replace_message;  // from replace_private_json; empty: not a file-shape fault
    bool needs_root = false;
  };
  const std::string kPrivate =
      "Private files must be regular, owned by you, unlinked elsewhere, and mode 600: ";
  const std::string kUnsafeOpen = "Couldn't safely open private file ";
  const Case cases[] = {
      {"mode 0644", [&](auto& f, auto&) { test::write_file(f, valid, 0644); }, kPrivate,
       kPrivate},
      {"mode 0400", [&](auto& f, auto&) { test::write_file(f, valid, 0400); }, kPrivate,
       kPrivate},
      {"another owner",
       [&](auto& f, auto&) {
         test::write_file(f, valid);
         ASSERT_EQ(::chown(f.c_str(), 65534, 65534), 0);
       },
       kPrivate, kPrivate, true},
      {"link count 2",
       [&](auto& f, auto& d) {
         test::write_file(f, valid);
         ASSERT_EQ(::link(f.c_str(), (d / "elsewhere.json").c_str()), 0);
       },
       kPrivate, kPrivate},
      {"symbolic link to a private file",
       [&](auto& f, auto& d) {
         test::write_file(d / "real.json", valid);
         std::filesystem::create_symlink(d / "real.json", f);
       },
       kUnsafeOpen, kUnsafeOpen},
      {"dangling symbolic link",
       [&](auto& f, auto& d) { std::filesystem::create_symlink(d / "missing.json", f); },
       "Refusing a symbolic link in private storage", kUnsafeOpen},
      {"FIFO", [&](auto& f, auto&) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); }, kPrivate,
       kPrivate},
      {"directory", [&](auto& f, auto&) { std::filesystem::create_directory(f); }, kPrivate,
       kPrivate},
      {"16 MiB + 1",
       [&](auto& f, auto&) {
         test::write_file(f, valid + std::string(kPrivateJsonLimit + 1 - valid.size(), ' '));
       },
       "Private storage is larger than expected", ""},
      {"invalid JSON", [&](auto& f, auto&) { test::write_file(f, "{\"version\": 1,"); },
       "Private storage is not valid JSON; it was not overwritten: ", ""},
      // The JSON library stops at a NUL byte; what follows it must still count.
      {"NUL and a second document after the first",
       [&](auto& f, auto&) { test::write_file(f, valid + std::string("\0{\"x\": 1}", 9)); },
       "Private storage is not valid JSON; it was not overwritten: ", ""},
      {"version 2",
       [&](auto& f, auto&) { test::write_file(f, R"({"version": 2, "apps": {}})"); },
       "This app store needs a different CLI version", ""},
      {"version \"1\"",
       [&](auto& f, auto&) { test::write_file(f, R"({"version": "1", "apps": {}})"); },
       "The app store has an unrecognized format; it was not overwritten", ""},
  };
  for (const auto& c : cases) {
    if (c.needs_root && ::geteuid() != 0) continue;
    TempTree tree;
    StoragePaths paths = tree.paths();
    auto file = paths.data_dir / "apps.json";
    c.setup(file, paths.data_dir);
    // Messages that end in ": " name the file.
    auto with_path = [&](const std::string& m) {
      return m.ends_with(": ") || m.ends_with("file ") ? m + file.string() : m;
    };
    std::vector<std::string> before;
    for (const auto& name : list_dir(paths.data_dir)) before.push_back(snapshot(paths.data_dir / name));

    auto added = add_app(paths, make_app("https://a.example/", "aaaaaaaaaaaa"));
    ASSERT_FALSE(added) << c.name;
    EXPECT_EQ(added.error(), with_path(c.read_message)) << c.name;
    auto found = lookup_app(paths, "aaaaaaaaaaaa", std::nullopt, nullptr);
    ASSERT_FALSE(found) << c.name;
    EXPECT_EQ(found.error(), with_path(c.read_message)) << c.name;
    if (!c.replace_message.empty()) {
      auto replaced = replace_private_json(paths.data, "apps.json",
                                           json{{"version", 1}, {"apps", json::object()}});
      ASSERT_FALSE(replaced) << c.name;
      EXPECT_EQ(replaced.error(), with_path(c.replace_message)) << c.name;
    }

    std::vector<std::string> after;
    for (const auto& name : list_dir(paths.data_dir)) {
      if (name != "apps.lock") after.push_back(snapshot(paths.data_dir / name));
    }
    EXPECT_EQ(after, before) << c.name;
    EXPECT_FALSE(has_temporary_files(paths.data_dir)) << c.name;
  }
}

TEST(LookupApp, IdBeforeNameThenSelection) {
  TempTree tree;
  StoragePaths paths = tree.paths();
  const std::string gw1 = "https://one.example/", gw2 = "https://two.example/";
  for (auto [base, id] : {std::pair{gw1, "aaaaaaaaaaaa"}, {gw2, "aaaaaaaaaaaa"},
                          {gw1, "cccccccccccc"}, {gw2, "dddddddddddd"}, {gw1, "eeeeeeeeeeee"}}) {
    ASSERT_TRUE(add_app(paths, make_app(base, id)));
  }
  Labels labels;
  labels.apps[gw1 + "|aaaaaaaaaaaa"].name = "blog";
  labels.apps[gw1 + "|cccccccccccc"].name = "shop";
  labels.apps[gw2 + "|dddddddddddd"].name = "shop";
  labels.apps[gw1 + "|eeeeeeeeeeee"].name = "cccccccccccc";  // a name equal to another app's ID
  labels.apps[gw1 + "|zzzzzzzzzzzz"].name = "ghost";         // a label without an app
  ASSERT_TRUE(replace_private_json(paths.data, "labels.json", encode_labels(labels)));
  ASSERT_TRUE(write_selection(paths, "named-good", gw1 + "|cccccccccccc"));
  ASSERT_TRUE(write_selection(paths, "named-gone", gw1 + "|yyyyyyyyyyyy"));

  BaseUrl one{Url{}, gw1};
  BaseUrl two{Url{}, gw2};
  const std::string kMultiple =
      "That name/ID matches multiple saved apps; use an exact ID and --base-url if needed";
  const std::string kNotSaved = "That app isn't saved on this device";
  const std::string kNoSelection =
      "No app selected here. Run keplux app new, or use keplux app info --app APP_ID (headless "
      "calls can also use --session NAME)";
  struct Case {
    std::optional<std::string> reference;
    std::optional<std::string> context;
    const BaseUrl* filter;
    std::string expected;  // "BASE|ID" of the found app, or the message
  };
  const Case cases[] = {
      {"aaaaaaaaaaaa", std::nullopt, nullptr, kMultiple},
      {"aaaaaaaaaaaa", std::nullopt, &two, gw2 + "|aaaaaaaaaaaa"},
      {"aaaaaaaaaaaa", std::nullopt, &one, gw1 + "|aaaaaaaaaaaa"},
      {"blog", std::nullopt, nullptr, gw1 + "|aaaaaaaaaaaa"},
      {"blog", std::nullopt, &two, kNotSaved},
      {"Blog", std::nullopt, nullptr, kNotSaved},
      {"aaaaaa", std::nullopt, nullptr, kNotSaved},
      {"shop", std::nullopt, nullptr, kMultiple},
      {"shop", std::nullopt, &two, gw2 + "|dddddddddddd"},
      {"cccccccccccc", std::nullopt, nullptr, gw1 + "|cccccccccccc"},
      {"ghost", std::nullopt, nullptr, kNotSaved},
      {"blog", "named-good", nullptr, gw1 + "|aaaaaaaaaaaa"},  // a reference beats the selection
      {std::nullopt, "named-good", nullptr, gw1 + "|cccccccccccc"},
      {std::nullopt, "named-good", &one, gw1 + "|cccccccccccc"},
      {std::nullopt, "named-good", &two,
       "The selected app belongs to another gateway; select it explicitly with --app"},
      {std::nullopt, "named-gone", nullptr, "The selected app isn't in the private store"},
      {std::nullopt, "named-none", nullptr, kNoSelection},
      {std::nullopt, std::nullopt, nullptr, kNoSelection},
  };
  for (const auto& c : cases) {
    std::string label = c.reference.value_or("(no reference)") + " / " +
                        c.context.value_or("(no context)") + " / " +
                        (c.filter ? c.filter->text : "(no filter)");
    auto found = lookup_app(paths, c.reference, c.context, c.filter);
    EXPECT_EQ(found ? selection_key(*found) : found.error(), c.expected) << label;
  }
}

TEST(LoadStoreAndLabels, ReturnsBoth) {
  TempTree tree;
  StoragePaths paths = tree.paths();
  ASSERT_TRUE(add_app(paths, make_app("https://a.example/", "aaaaaaaaaaaa")));
  Labels labels;
  labels.apps["https://a.example/|aaaaaaaaaaaa"].notes = "n";
  ASSERT_TRUE(replace_private_json(paths.data, "labels.json", encode_labels(labels)));
  auto both = load_store_and_labels(paths);
  ASSERT_TRUE(both) << both.error();
  EXPECT_EQ(both->store.apps.size(), 1u);
  EXPECT_EQ(both->labels.apps.at("https://a.example/|aaaaaaaaaaaa").notes, "n");

  test::write_file(paths.data_dir / "labels.json", R"({"version": 2, "apps": {}})");
  both = load_store_and_labels(paths);
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error(), "Unrecognized or unsafe local labels; they were not overwritten");
}

}  // namespace
}  // namespace keplux
