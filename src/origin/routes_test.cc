/*
 * Tests the route rules with tables of inputs and expected results: prefix normalisation, loopback
 * targets, covering and reserved paths, insertion order, the JSON form and its round trip,
 * validation messages, and storage through update_routes and load_routes in a temporary tree. Each
 * case names either the exact stored value or the exact refusal message, so a reworded message
 * also fails these tests.
 */
#include "origin/routes.h"

#include <gtest/gtest.h>

#include "store/private_json.h"
#include "store/settings.h"
#include "support/files.h"
#include "support/temp_tree.h"

namespace keplux {
namespace {

TEST(OriginRoutes, PrefixRules) {
  struct Case {
    std::string text;
    // Every refused prefix expects kBadPrefixMessage, whatever rule it breaks.
    std::string expected;  // empty: refused
  } cases[] = {
      {"/", "/"},           {"/tools/", "/tools"},      {"/tools///", "/tools"},
      {"/apix", "/apix"},   {"/.well-known", "/.well-known"}, {"/a/b.c", "/a/b.c"},
      {"/caf\xc3\xa9", "/caf\xc3\xa9"},
      {"/a//b", ""},        {"/a/./b", ""},             {"/a/../b", ""},
      {"/a%20b", ""},       {"/a?x", ""},               {"/a#x", ""},
      {"/a\\b", ""},        {"tools", ""},              {"//", ""},
      {"", ""},             {"/api", ""},               {"/api/x", ""},
      {"/ws", ""},          {"/.well-known/keplux/x", ""}, {"/a\x7f", ""},
      {"/a\xc2\x85", ""},   {"/a\xff", ""},             {"/" + std::string(256, 'a'), ""},
  };
  // /apix and /.well-known pass because reserved paths cover only themselves and what lies below a
  // '/'. "/a\x7f" fails on DEL, "/a\xc2\x85" on a C1 control, "/a\xff" as invalid UTF-8, and 256
  // letters after '/' as 257 bytes.
  for (const Case& c : cases) {
    auto got = normalize_prefix(c.text);
    if (c.expected.empty()) {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error(), kBadPrefixMessage);
    } else {
      ASSERT_TRUE(got) << c.text;
      EXPECT_EQ(*got, c.expected);
    }
  }
  // 256 bytes after trailing slashes go is the longest prefix.
  EXPECT_TRUE(normalize_prefix("/" + std::string(255, 'a') + "//"));
}

TEST(OriginRoutes, LoopbackTargets) {
  // The texts are spelled out here because routes.cc keeps the parse message in an unnamed
  // namespace.
  const std::string parse = "Use a loopback HTTP address, such as http://127.0.0.1:8080";
  const std::string loopback =
      "Local proxies accept loopback HTTP only, without credentials, a query, or a fragment";
  struct Case {
    std::string text;
    std::string expected;  // the stored URL, or the message
  } cases[] = {
      {"http://localhost:3000", "http://127.0.0.1:3000/"},
      {"HTTP://LOCALHOST:8080", "http://127.0.0.1:8080/"},
      {"http://127.1:8080", "http://127.0.0.1:8080/"},
      {"http://[::1]:8080/app", "http://[::1]:8080/app"},
      {"http://127.0.0.1:1", "http://127.0.0.1:1/"},
      {"http://127.0.0.1/a%20b/", "http://127.0.0.1/a%20b/"},
      {"127.0.0.1:8080", parse},
      {"not a url", parse},
      {"https://127.0.0.1", loopback},
      {"http://me@127.0.0.1/", loopback},
      {"http://me:pw@127.0.0.1/", loopback},
      {"http://127.0.0.1/?q", loopback},
      {"http://127.0.0.1/?", loopback},
      {"http://127.0.0.1/#f", loopback},
      {"http://192.168.0.1", loopback},
      {"http://localhost.example", loopback},
      {"http://127.0.0.2", loopback},
      {"file:///tmp", loopback},
  };
  for (const Case& c : cases) {
    auto got = check_loopback_target(c.text);
    EXPECT_EQ(got ? *got : got.error(), c.expected) << c.text;
  }
}

TEST(OriginRoutes, CoversAndReserved) {
  EXPECT_TRUE(route_covers("/anything", "/"));
  EXPECT_TRUE(route_covers("/tools", "/tools"));
  EXPECT_TRUE(route_covers("/tools/a", "/tools"));
  EXPECT_FALSE(route_covers("/toolsx", "/tools"));
  // /tool is not covered by /tools because it doesn't start with the prefix; no reserved path
  // covers "/" either.
  EXPECT_FALSE(route_covers("/tool", "/tools"));
  EXPECT_TRUE(is_reserved_path("/api"));
  EXPECT_TRUE(is_reserved_path("/ws/x"));
  EXPECT_TRUE(is_reserved_path("/.well-known/keplux"));
  EXPECT_FALSE(is_reserved_path("/.well-known/other"));
  EXPECT_FALSE(is_reserved_path("/apix"));
  EXPECT_FALSE(is_reserved_path("/"));
}

// Every test route has the same loopback target, so only the ID and prefix differ.
Route http_route(std::string id, std::string prefix) {
  return Route{std::move(id), std::move(prefix), Http{"http://127.0.0.1:8080/"}};
}

TEST(OriginRoutes, InsertionKeepsSpecificRoutesFirst) {
  std::vector<Route> routes;
  for (auto [id, prefix] : {std::pair{"a", "/tools"}, {"b", "/tools/docs"}, {"c", "/"},
                            {"d", "/docs"}}) {
    // Inserting /tools, /tools/docs, / and /docs in that order: /tools/docs goes before /tools, /
    // is appended, and /docs goes just before /.
    auto next = insert_route(routes, http_route(id, prefix));
    ASSERT_TRUE(next) << prefix;
    routes = *next;
  }
  std::vector<std::string> order;
  for (const Route& r : routes) order.push_back(r.prefix);
  EXPECT_EQ(order, (std::vector<std::string>{"/tools/docs", "/tools", "/docs", "/"}));
  // The second /docs is refused on its prefix alone, even though its ID is new.
  auto again = insert_route(routes, http_route("e", "/docs"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "That path already has a local route; remove it before replacing it");
}

TEST(OriginRoutes, JsonFormRoundTripsInKeyOrder) {
  Route folder{"r-0123456789ab", "/site", Folder{"/home/me/site"}};
  EXPECT_EQ(route_json(folder).dump(),
            R"({"id":"r-0123456789ab","kind":"folder","path":"/home/me/site","prefix":"/site"})");
  EXPECT_EQ(route_json(http_route("x", "/")).dump(),
            R"({"id":"x","kind":"http","prefix":"/","url":"http://127.0.0.1:8080/"})");
  // Http equality compares only url, so the round trip matches although validate_routes also fills
  // in the cached loopback URL.
  auto back = validate_routes(routes_json({folder, http_route("x", "/")}));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, (std::vector<Route>{folder, http_route("x", "/")}));
}

TEST(OriginRoutes, ValidationRefusesBadLists) {
  const std::string invalid = "Invalid local Origin routes";
  const std::string duplicate = "Invalid or duplicate local Origin routes";
  auto route = [](std::string id, std::string prefix, std::string url) {
    return nlohmann::json{{"id", id}, {"kind", "http"}, {"prefix", prefix}, {"url", url}};
  };
  nlohmann::json too_many = nlohmann::json::array();
  // 33 distinct, valid routes, so the count is the only rule broken.
  for (int i = 0; i < 33; ++i) too_many.push_back(route("r" + std::to_string(i), "/p" + std::to_string(i), "http://127.0.0.1/"));
  struct Case {
    std::string name;
    nlohmann::json list;
    std::string message;
  } cases[] = {
      {"not an array", nlohmann::json::object(), invalid},
      {"element not an object", nlohmann::json::array({1}), invalid},
      {"missing id", nlohmann::json::array({{{"kind", "http"}, {"prefix", "/"}, {"url", "http://127.0.0.1/"}}}), invalid},
      {"unknown kind", nlohmann::json::array({{{"id", "a"}, {"kind", "ftp"}, {"prefix", "/"}, {"url", "x"}}}), invalid},
      {"folder without path", nlohmann::json::array({{{"id", "a"}, {"kind", "folder"}, {"prefix", "/"}}}), invalid},
      {"33 routes", too_many, "At most 32 local Origin routes are supported per app"},
      {"prefix not normalised", nlohmann::json::array({route("a", "/tools/", "http://127.0.0.1/")}), duplicate},
      {"shared id", nlohmann::json::array({route("a", "/x", "http://127.0.0.1/"), route("a", "/y", "http://127.0.0.1/")}), duplicate},
      {"shared prefix", nlohmann::json::array({route("a", "/x", "http://127.0.0.1/"), route("b", "/x", "http://127.0.0.1/")}), duplicate},
      {"bad id", nlohmann::json::array({route("a b", "/x", "http://127.0.0.1/")}), duplicate},
      {"reserved prefix", nlohmann::json::array({route("a", "/api", "http://127.0.0.1/")}), std::string(kBadPrefixMessage)},
      {"remote target", nlohmann::json::array({route("a", "/x", "http://example.com/")}),
       "Local proxies accept loopback HTTP only, without credentials, a query, or a fragment"},
      {"relative folder", nlohmann::json::array({{{"id", "a"}, {"kind", "folder"}, {"prefix", "/"}, {"path", "site"}}}),
       "Origin folder paths must be absolute and printable"},
      {"folder with a line feed", nlohmann::json::array({{{"id", "a"}, {"kind", "folder"}, {"prefix", "/"}, {"path", "/a\nb"}}}),
       "Origin folder paths must be absolute and printable"},
  };
  // The messages follow the order of the checks: shape faults give the invalid message; a bad ID,
  // a shared ID or prefix, or an unnormalised prefix give the duplicate message; prefix, target
  // and folder checks give their own.
  for (const Case& c : cases) {
    auto got = validate_routes(c.list);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error(), c.message) << c.name;
  }
  // An HTTP target need not be stored in normalised form; extra members are ignored.
  nlohmann::json loose = nlohmann::json::array({route("a", "/x", "http://localhost:9")});
  // decode_route ignores the extra "note" member, and the localhost URL validates without being
  // rewritten in the JSON.
  loose[0]["note"] = 1;
  EXPECT_TRUE(validate_routes(loose));
}

TEST(OriginRoutes, UpdatesWriteOnlyValidLists) {
  test::TempTree tree;
  const StoragePaths paths = tree.paths();
  StoredApp app{"abcdefghij23", "http://127.0.0.1:9/", "", "", ""};
  StoredApp other{"abcdefghij45", "http://127.0.0.1:9/", "", "", ""};
  auto add = [&](const StoredApp& a, Route route) {
    return update_routes(paths, a, [&](std::vector<Route> routes) {
      return insert_route(std::move(routes), route);
    });
  };
  auto empty = load_routes(paths, app);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // Fills app's list to the 32-route limit.
  for (int i = 0; i < 32; ++i) {
    ASSERT_TRUE(add(app, http_route("r" + std::to_string(i), "/p" + std::to_string(i))));
  }
  // The other app's routes sit under its own selection key and don't count toward app's 32.
  ASSERT_TRUE(add(other, http_route("o", "/")));
  auto name = settings_file_name(kRoutesDocument);
  ASSERT_TRUE(name);
  const auto path = paths.data_dir / *name;
  const std::string before = test::read_file(path);
  // The 33rd route is refused when update_routes validates again, and comparing the file's bytes
  // shows nothing was written.
  auto refused = add(app, http_route("r32", "/p32"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "At most 32 local Origin routes are supported per app");
  EXPECT_EQ(test::read_file(path), before);

  auto loaded = load_routes(paths, app);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->size(), 32u);
  // A change that returns an empty list removes every route of the other app.
  ASSERT_TRUE(update_routes(paths, other, [](std::vector<Route>) {
    return Result<std::vector<Route>>(std::vector<Route>{});
  }));
  // An app whose last route went keeps an empty list under its key.
  auto document = load_settings(paths, kRoutesDocument);
  ASSERT_TRUE(document);
  EXPECT_EQ((*document)["apps"][selection_key(other)], nlohmann::json::array());
  EXPECT_EQ((*document)["version"], 1);
}

TEST(OriginRoutes, RefusesUnrecognisedDocument) {
  test::TempTree tree;
  const StoragePaths paths = tree.paths();
  // A document with version 2 is refused on load, and load_routes passes that error through
  // unchanged.
  ASSERT_TRUE(save_settings(paths, kRoutesDocument,
                            nlohmann::json{{"version", 2}, {"apps", nlohmann::json::object()}}));
  StoredApp app{"abcdefghij23", "http://127.0.0.1:9/", "", "", ""};
  auto loaded = load_routes(paths, app);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(), "Unrecognized local settings; they were not overwritten");
}

}  // namespace
}  // namespace keplux
