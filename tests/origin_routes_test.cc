// End-to-end: editing and listing an app's local Origin routes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "support/app_harness.h"

namespace keplux {
namespace {

using test::AppUser;
using test::DevGateway;
using test::RunResult;
using ::testing::MatchesRegex;

// Appends "--session dinner" after the given words, so every command in these tests acts on the
// same app session.
std::vector<std::string> in_session(std::vector<std::string> args) {
  args.insert(args.end(), {"--session", "dinner"});
  return args;
}

TEST(OriginRoutesCommand, AddListRemove) {
  DevGateway gateway;
  AppUser user;
  RunResult created = user.run(in_session({"app", "new", "--base-url", gateway.url()}));
  ASSERT_EQ(created.status, 0) << created.err;
  const std::string id = test::app_id_in(created.out);
  // Expected tail of the suggested next command, with the base URL wrapped in single quotes.
  const std::string hint = " --session dinner --base-url '" + gateway.url() + "'";

  RunResult none = user.run(in_session({"origin", "list"}));
  EXPECT_EQ(none.status, 0) << none.err;
  EXPECT_EQ(none.out, "No local Origin routes yet.\n");
  RunResult none_json = user.run(in_session({"origin", "list", "--json"}));
  EXPECT_EQ(none_json.out, "{\"appId\":\"" + id + "\",\"routes\":[]}\n");

  RunResult added = user.run(in_session({"origin", "add", "/tools/", "http://localhost:3000"}));
  ASSERT_EQ(added.status, 0) << added.err;
  EXPECT_THAT(added.out, MatchesRegex("Route added\\.\n\nr-[0-9a-f]{12}  /tools\n\nNext: keplux "
                                      "origin run --session dinner --base-url '[^']+'\n"));
  EXPECT_THAT(added.out, ::testing::EndsWith(hint + "\n"));
  // "Route added.\n\n" is 14 characters, and an ID is "r-" plus 12 hex digits, which is also 14
  // characters, so this extracts the new route's ID.
  const std::string rule = added.out.substr(14, 14);

  // An IPv6 loopback target that has a path is kept exactly as given, and the route is reported
  // with kind "http".
  RunResult root = user.run(in_session({"origin", "add", "/", "http://[::1]:8080/app", "--json"}));
  ASSERT_EQ(root.status, 0) << root.err;
  nlohmann::json root_json = nlohmann::json::parse(root.out);
  EXPECT_EQ(root_json["appId"], id);
  EXPECT_EQ(root_json["route"]["url"], "http://[::1]:8080/app");
  EXPECT_EQ(root_json["route"]["kind"], "http");
  const std::string root_rule = root_json["route"]["id"];

  RunResult listed = user.run(in_session({"origin", "list"}));
  // One line per route: ID, path and target, separated by two spaces, with each target shown in
  // its normalised form.
  EXPECT_EQ(listed.out, rule + "  /tools  http://127.0.0.1:3000/\n" + root_rule +
                            "  /  http://[::1]:8080/app\n");

  // Each refusal must give exit status 1, an empty stdout, and the message plus a newline on
  // stderr. "/tools" collides with the earlier "/tools/", and the ID in the last case was never
  // created.
  struct Refusal {
    std::vector<std::string> args;
    std::string message;
  } refusals[] = {
      {{"origin", "add", "/tools", "http://127.0.0.1:9/"},
       "That path already has a local route; remove it before replacing it"},
      {{"origin", "add", "/api/x", "http://127.0.0.1:9/"},
       "Use a plain path such as /tools or /files; /api, /ws, and Keplux's well-known routes "
       "are reserved"},
      {{"origin", "add", "/x", "http://192.168.0.1/"},
       "Local proxies accept loopback HTTP only, without credentials, a query, or a fragment"},
      {{"origin", "add", "/x", "http://u@127.0.0.1/"},
       "Local proxies accept loopback HTTP only, without credentials, a query, or a fragment"},
      {{"origin", "add", "/x", "127.0.0.1:80"},
       "Use a loopback HTTP address, such as http://127.0.0.1:8080"},
      {{"origin", "remove", "r-000000000000"}, "That local Origin route wasn't found"},
  };
  for (const Refusal& r : refusals) {
    RunResult got = user.run(in_session(r.args));
    EXPECT_EQ(got.status, 1) << r.message;
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err, r.message + "\n");
  }

  // Removes both routes, one in human form and one in JSON; after that the list is back to its
  // empty sentence.
  RunResult removed = user.run(in_session({"origin", "remove", rule}));
  EXPECT_EQ(removed.status, 0) << removed.err;
  EXPECT_EQ(removed.out, "Route removed.\n");
  RunResult removed_json = user.run(in_session({"origin", "remove", root_rule, "--json"}));
  EXPECT_EQ(removed_json.out, "{\"appId\":\"" + id + "\",\"removed\":\"" + root_rule + "\"}\n");
  EXPECT_EQ(user.run(in_session({"origin", "list"})).out, "No local Origin routes yet.\n");
}

// Edits the saved file by hand so that a stored path ends in a slash, which the add command itself
// never stores; after that, listing fails with status 1 instead of showing the route.
TEST(OriginRoutesCommand, HandEditedListIsRefused) {
  DevGateway gateway;
  AppUser user;
  ASSERT_EQ(user.run(in_session({"app", "new", "--base-url", gateway.url()})).status, 0);
  ASSERT_EQ(user.run(in_session({"origin", "add", "/tools", "http://127.0.0.1:9/"})).status, 0);
  const auto file = user.data_dir() / "origin-routes.json";
  std::string text = test::read_file(file);
  const auto at = text.find("\"/tools\"");
  ASSERT_NE(at, std::string::npos);
  // 8 is the length of "/tools" including both of its quotes.
  text.replace(at, 8, "\"/tools/\"");
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
  }
  RunResult listed = user.run(in_session({"origin", "list"}));
  EXPECT_EQ(listed.status, 1);
  EXPECT_EQ(listed.err, "Invalid or duplicate local Origin routes\n");
}

}  // namespace
}  // namespace keplux
