#include "origin/routes_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <functional>

#include <gtest/gtest.h>

#include "store/settings.h"
#include "support/files.h"
#include "support/temp_tree.h"

namespace keplux {
namespace {

Route http_route(std::string id, std::string prefix) {
  return Route{std::move(id), std::move(prefix), Http{"http://127.0.0.1:8080/"}};
}

std::vector<std::string> prefixes(const std::vector<Route>& routes) {
  std::vector<std::string> out;
  for (const Route& r : routes) out.push_back(r.prefix);
  return out;
}

// Whatever happens to the routes file between two requests, the cache gives what a fresh read
// gives: its content, or the same refusal.
TEST(OriginRoutesCache, GivesWhatAFreshReadGives) {
  test::TempTree tree;
  const StoragePaths paths = tree.paths();
  StoredApp app{"abcdefghij23", "http://127.0.0.1:9/", "", "", ""};
  auto name = settings_file_name(kRoutesDocument);
  ASSERT_TRUE(name);
  const std::filesystem::path path = paths.data_dir / *name;
  auto add = [&](const char* id, const char* prefix) {
    ASSERT_TRUE(update_routes(paths, app, [&](std::vector<Route> routes) {
      return insert_route(std::move(routes), http_route(id, prefix));
    }));
  };
  RoutesCache cache(paths, app);
  auto check = [&](const char* step) {
    SCOPED_TRACE(step);
    auto cached = cache.load();
    auto fresh = load_routes(paths, app);
    ASSERT_EQ(cached.has_value(), fresh.has_value());
    if (!fresh) {
      EXPECT_EQ(cached.error(), fresh.error());
    } else {
      EXPECT_EQ(prefixes(**cached), prefixes(*fresh));
    }
  };
  struct Step {
    const char* name;
    std::function<void()> change;
  } steps[] = {
      {"no file yet", [] {}},
      {"first route", [&] { add("a", "/a"); }},
      {"unchanged", [] {}},
      {"second route", [&] { add("b", "/b"); }},
      {"edited in place, same size",
       [&] {
         std::string text = test::read_file(path);
         text.replace(text.find("\"/b\""), 4, "\"/c\"");
         test::write_file(path, text);
         ::chmod(path.c_str(), 0600);
       }},
      {"made readable by others", [&] { ::chmod(path.c_str(), 0644); }},
      {"mode put back", [&] { ::chmod(path.c_str(), 0600); }},
      {"hard link elsewhere", [&] { ::link(path.c_str(), (tree.root() / "other").c_str()); }},
      {"link removed", [&] { ::unlink((tree.root() / "other").c_str()); }},
      {"replaced by a symbolic link",
       [&] {
         std::filesystem::rename(path, tree.root() / "moved");
         std::filesystem::create_symlink(tree.root() / "moved", path);
       }},
      {"file removed", [&] { std::filesystem::remove(path); }},
  };
  // A file written in the last second is always read again; an older one is what the cache is
  // for, so each step's file is given a distinct time well in the past.
  time_t when = ::time(nullptr) - 3600;
  for (const Step& step : steps) {
    step.change();
    const timespec times[2] = {{when, 0}, {when, 0}};
    ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
    when += 10;
    check(step.name);
    check((std::string(step.name) + ", read again").c_str());
  }
}

}  // namespace
}  // namespace keplux
