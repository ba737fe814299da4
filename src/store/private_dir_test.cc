#include "store/private_dir.h"

#include <functional>
#include <regex>

#include <gtest/gtest.h>

#include "store/app_store.h"
#include "store/labels.h"
#include "store/recovery.h"
#include "store/selection.h"
#include "support/files.h"
#include "support/temp_tree.h"

namespace keplux {
namespace {

using nlohmann::json;
using test::list_dir;
using test::snapshot;
using test::TempTree;

const std::string kCheckpoint(64, 'c');

StoredApp make_app(const std::string& id) {
  return StoredApp{id, "https://a.example/", "https://" + id + ".keplux.app/",
                   "https://" + id + ".keplux.app/api/app11", "kpx01.secret-of-" + id};
}

std::string joined(const std::vector<std::string>& names) {
  std::string text;
  for (const auto& name : names) text += (text.empty() ? "" : " ") + name;
  return text;
}

// Once opened, the data and sessions directories are used through their handles: renamed away
// and replaced by a link to another folder, the original still gets every change (and is the
// one read), and the other folder, though it holds files of the same names, is left exactly as
// it was, neither written nor shortened.
TEST(PrivateDir, ADirectorySwappedAfterOpeningIsNotFollowed) {
  struct Case {
    const char* name;
    bool sessions;                                         // swap sessions instead of data
    std::function<void(const StoragePaths&)> before;       // runs before the swap
    std::function<Result<void>(const StoragePaths&)> act;  // runs after it
    const char* left;  // names in the original afterwards, as a pattern
  };
  const Case cases[] = {
      {"add an app", false, nullptr,
       [](const StoragePaths& p) { return add_app(p, make_app("aaaaaaaaaaaa")); },
       "apps\\.json apps\\.lock"},
      {"read the store", false,
       [](const StoragePaths& p) { ASSERT_TRUE(add_app(p, make_app("aaaaaaaaaaaa"))); },
       [](const StoragePaths& p) -> Result<void> {
         auto store = load_store(p);
         if (!store) return fail(store.error());
         if (!store->apps.contains(selection_key(make_app("aaaaaaaaaaaa")))) {
           return fail("read another store");
         }
         return {};
       },
       "apps\\.json apps\\.lock"},
      {"set a label", false, nullptr,
       [](const StoragePaths& p) { return set_label(p, make_app("aaaaaaaaaaaa"), "name", "x"); },
       "apps\\.lock labels\\.json"},
      {"reserve a response file", false, nullptr,
       [](const StoragePaths& p) -> Result<void> {
         auto reserved = reserve_response_file(p, ResponseFileKind::CreationResponse);
         if (!reserved) return fail(reserved.error());
         return write_response_file(reserved->file, "reply");
       },
       "creation-response-[0-9a-f]{32}\\.json"},
      {"remove a response file", false, nullptr,
       [](const StoragePaths& p) -> Result<void> {
         auto reserved = reserve_response_file(p, ResponseFileKind::RequestResponse);
         if (!reserved) return fail(reserved.error());
         // The same name in the other folder (reached through the link) must survive.
         test::write_file(p.data_dir / reserved->name, "decoy");
         if (auto ok = remove_response_file(*reserved); !ok) return ok;
         if (snapshot(p.data_dir / reserved->name) == "absent") return fail("removed the decoy");
         return {};
       },
       ""},
      {"clear a pending marker", false,
       [](const StoragePaths& p) {
         ASSERT_TRUE(write_pending_marker(p, "named-s", pending_marker_creating()));
       },
       [](const StoragePaths& p) { return clear_pending_marker(p, "named-s"); }, ""},
      {"write and remove a checkpoint", false, nullptr,
       [](const StoragePaths& p) -> Result<void> {
         if (auto ok = write_checkpoint(p, kCheckpoint, json{{"n", 1}}); !ok) return ok;
         auto back = read_checkpoint(p, kCheckpoint);
         if (!back || !*back || **back != json{{"n", 1}}) return fail("read another checkpoint");
         return remove_checkpoint(p, kCheckpoint);
       },
       ""},
      {"select an app", true, nullptr,
       [](const StoragePaths& p) { return write_selection(p, "named-s", "https://a.example/|x"); },
       "named-s\\.json"},
      {"clear a selection", true,
       [](const StoragePaths& p) {
         ASSERT_TRUE(write_selection(p, "named-s", "https://a.example/|x"));
       },
       [](const StoragePaths& p) { return clear_selection(p, "named-s"); }, "named-s\\.lock"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempTree tree;
    const StoragePaths paths = tree.paths();
    if (c.before) c.before(paths);

    const auto swapped = c.sessions ? paths.sessions_dir : paths.data_dir;
    const auto original = swapped.string() + "-original";
    const auto other = tree.root() / "other";
    std::filesystem::create_directory(other);
    // Valid files of every name the cases use, so that following the link would succeed.
    test::write_file(other / "apps.json", R"({"version": 1, "apps": {}})");
    test::write_file(other / "labels.json", R"({"version": 1, "apps": {}})");
    test::write_file(other / "pending-app-named-s.json", R"({"status": "creating"})");
    test::write_file(other / ("publish-upload-" + kCheckpoint + ".json"), R"({"n": 2})");
    test::write_file(other / "named-s.json", R"({"app": "https://b.example/|y", "version": 1})");
    std::filesystem::rename(swapped, original);
    std::filesystem::create_directory_symlink(other, swapped);
    std::vector<std::string> untouched;
    for (const auto& name : list_dir(other)) untouched.push_back(snapshot(other / name));

    auto done = c.act(paths);
    ASSERT_TRUE(done) << done.error();
    EXPECT_TRUE(std::regex_match(joined(list_dir(original)), std::regex(c.left)))
        << joined(list_dir(original));
    // The decoy the removal case puts there through the link is the only change allowed.
    std::vector<std::string> now;
    for (const auto& name : list_dir(other)) {
      if (!name.starts_with("request-response-")) now.push_back(snapshot(other / name));
    }
    EXPECT_EQ(now, untouched);
  }
}

}  // namespace
}  // namespace keplux
