// End-to-end: the app commands as a person, a script or an agent runs them, against the local
// development gateway (and scripted gateways for replies the real one never gives).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include <nlohmann/json.hpp>

#include "support/app_harness.h"
#include "support/scripted_server.h"

namespace keplux {
namespace {

using test::AppUser;
using test::DevGateway;
using test::RunResult;
using ::testing::MatchesRegex;

// Output lines with the app ID and the lifetime filled in.
std::string new_app_text(const std::string& id, const std::string& expires, bool selected,
                         const std::string& hint) {
  // Builds the exact creation output: the hint is appended to each of the three suggested
  // commands, and the selection line appears only when selected is true.
  return "Your app is ready.\n\nhttps://" + id + ".keplux.app/\n\nApp: " + id +
         "\nOnline until: " + expires +
         "\n\nManagement key saved on this device.\n" +
         (selected ? "Selected for this session.\n" : "") +
         "Ready to publish; no files uploaded yet.\n\nNext, try one:\n"
         "  keplux app publish ./public" + hint + "\n"
         "  keplux app serve ./public" + hint + "\n"
         "  keplux origin add / http://127.0.0.1:8080" + hint + "\n";
}

// Returns the timestamp from the "Online until:" line, so exact comparisons can include a value
// the gateway chooses; if the line is absent it returns an empty string, and the exact comparison
// then fails.
std::string expires_in(const std::string& text) {
  std::smatch match;
  static const std::regex kLine("Online until: ([0-9T:Z.+-]+)\n");
  return std::regex_search(text, match, kLine) ? match[1].str() : std::string();
}

// Runs the app commands in one headless session named dinner against one gateway, in an order
// where each step relies on state left by the earlier ones.
TEST(AppCommands, HeadlessSessionLifecycle) {
  DevGateway gateway;
  AppUser user;
  const std::string base = gateway.url();
  // Appends --session dinner after the other words so every call below shares one session.
  auto session = [](std::vector<std::string> args) {
    args.insert(args.end(), {"--session", "dinner"});
    return args;
  };

  RunResult created = user.run(session({"app", "new", "--base-url", base}));
  ASSERT_EQ(created.status, 0) << created.err;
  const std::string id = test::app_id_in(created.out);
  ASSERT_FALSE(id.empty()) << created.out;
  const std::string expires = expires_in(created.out);
  // Creation in a named session suggests follow-up commands that carry both --session and the
  // quoted base URL.
  EXPECT_EQ(created.out, new_app_text(id, expires, true,
                                      " --session dinner --base-url '" + base + "'"));
  EXPECT_EQ(created.err, "");
  const std::string canonical = "https://" + id + ".keplux.app/";

  struct Step {
    std::vector<std::string> args;
    std::string out;
  };
  // Order matters: the list after unselect must show no star, use must restore the selection, and
  // the last info must see the null expiry that expires never set.
  const Step steps[] = {
      {session({"app", "title", "Dinner poll"}), "Name saved.\n"},
      {session({"app", "name"}), "Dinner poll\n"},
      {session({"app", "list"}), "* " + id + "  Dinner poll  " + canonical + "\n"},
      {session({"app", "list", "--json"}),
       "{\"apps\":[{\"appId\":\"" + id + "\",\"canonicalUrl\":\"" + canonical +
           "\",\"name\":\"Dinner poll\",\"notes\":null,\"selected\":true}]}\n"},
      {session({"app", "info", "--json"}),
       "{\"appId\":\"" + id + "\",\"canonicalUrl\":\"" + canonical + "\",\"expiresAt\":\"" +
           expires + "\",\"name\":\"Dinner poll\",\"selected\":true,\"state\":\"active\"}\n"},
      {session({"app", "info"}), "Dinner poll\n\n" + canonical + "\n\nApp: " + id +
                                     "\nStatus: active\nOnline until: " + expires + "\n"},
      {session({"app", "unselect"}),
       "No app selected for this session.\nSaved apps and keys are unchanged.\n"},
      {session({"app", "list"}), "  " + id + "  Dinner poll  " + canonical + "\n"},
      {session({"app", "use", id, "--json"}),
       "{\"appId\":\"" + id + "\",\"canonicalUrl\":\"" + canonical + "\",\"selected\":true}\n"},
      {session({"app", "expires", "never", "--json"}),
       "{\"appId\":\"" + id + "\",\"canonicalUrl\":\"" + canonical +
           "\",\"expiresAt\":null,\"selected\":true,\"state\":\"active\"}\n"},
      {session({"app", "info", "--json"}),
       "{\"appId\":\"" + id + "\",\"canonicalUrl\":\"" + canonical +
           "\",\"expiresAt\":null,\"name\":\"Dinner poll\",\"selected\":true,\"state\":\"active\"}"
           "\n"},
  };
  // Each step must exit 0 with nothing on standard error; the command word is streamed into each
  // failure message to tell the steps apart.
  for (const Step& step : steps) {
    RunResult r = user.run(step.args);
    EXPECT_EQ(r.status, 0) << step.args[1] << ": " << r.err;
    EXPECT_EQ(r.out, step.out) << step.args[1];
    EXPECT_EQ(r.err, "") << step.args[1];
  }

  // A relative lifetime produces a new timestamp, so this output is matched by pattern rather than
  // exactly.
  RunResult renewed = user.run(session({"app", "expires", "7d"}));
  ASSERT_EQ(renewed.status, 0) << renewed.err;
  EXPECT_THAT(renewed.out,
              MatchesRegex("Online lifetime updated\\.\n\nhttps://" + id +
                           "\\.keplux\\.app/\n\nApp: " + id +
                           "\nStatus: active\nOnline until: [0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}Z\n"));
  // Nothing is left behind once a change is confirmed.
  for (const auto& entry : std::filesystem::directory_iterator(user.data_dir())) {
    // No file with either prefix may remain in the data folder once the changes above have
    // succeeded.
    EXPECT_THAT(entry.path().filename().string(),
                ::testing::Not(::testing::StartsWith("lifecycle-request-")));
    EXPECT_THAT(entry.path().filename().string(),
                ::testing::Not(::testing::StartsWith("creation-response-")));
  }
}

// With --json, creation prints one compact JSON object and a line feed; the ID pattern, twelve
// characters from a-z and 2-7, is required in both appId and the host.
TEST(AppCommands, JsonCreationIsOneCompactLine) {
  DevGateway gateway;
  AppUser user;
  RunResult r = user.run({"app", "new", "--json", "--session", "x", "--expires-in", "6h",
                          "--base-url", gateway.url()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, MatchesRegex("\\{\"appId\":\"[a-z2-7]{12}\",\"canonicalUrl\":\"https://"
                                  "[a-z2-7]{12}\\.keplux\\.app/\",\"expiresAt\":\"[0-9T:Z-]+\","
                                  "\"selected\":true,\"state\":\"active\"\\}\n"));
  EXPECT_EQ(r.err, "");
}

// With neither --session nor a terminal, creation still saves the app but selects nothing, so the
// hints use --app and later commands must name the app themselves.
TEST(AppCommands, CreationWithoutAnyContextStillSavesTheApp) {
  DevGateway gateway;
  AppUser user;
  RunResult created = user.run({"app", "new", "--base-url", gateway.url()});
  ASSERT_EQ(created.status, 0) << created.err;
  const std::string id = test::app_id_in(created.out);
  // No selection line here, and the suggestions carry --app with the new ID instead of --session.
  EXPECT_EQ(created.out, new_app_text(id, expires_in(created.out), false,
                                      " --app " + id + " --base-url '" + gateway.url() + "'"));

  RunResult listed = user.run({"app", "list", "--json"});
  EXPECT_EQ(listed.out, "{\"apps\":[{\"appId\":\"" + id + "\",\"canonicalUrl\":\"https://" + id +
                            ".keplux.app/\",\"name\":null,\"notes\":null,\"selected\":false}]}\n");

  // An explicit --app works without any session, but use has no session to record into and info
  // without --app finds nothing selected; both exit with status 1.
  RunResult info = user.run({"app", "info", "--app", id, "--json"});
  EXPECT_EQ(info.status, 0) << info.err;
  RunResult use = user.run({"app", "use", id});
  EXPECT_EQ(use.status, 1);
  EXPECT_EQ(use.err,
            "No terminal session is available. Add --session NAME to remember this selection\n");
  RunResult none = user.run({"app", "info"});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err,
            "No app selected here. Run keplux app new, or use keplux app info --app APP_ID "
            "(headless calls can also use --session NAME)\n");
}

// run_in_terminal runs the commands as one terminal session, so the selection made by new carries
// from call to call without --session.
TEST(AppCommands, TheTerminalRemembersItsApp) {
  DevGateway gateway;
  AppUser user;
  auto results = user.run_in_terminal({
      {"app", "new", "--base-url", gateway.url()},
      {"app", "title", "Dinner poll"},
      {"app", "info", "--json"},
      {"app", "list"},
      {"app", "unselect"},
      {"app", "info"},
  });
  // Six commands give six results, indexed in the order they were listed.
  ASSERT_EQ(results.size(), 6u);
  const std::string id = test::app_id_in(results[0].out);
  ASSERT_FALSE(id.empty()) << results[0].out;
  // A terminal session needs no --session in the suggestions.
  EXPECT_EQ(results[0].out, new_app_text(id, expires_in(results[0].out), true,
                                         " --base-url '" + gateway.url() + "'"));
  EXPECT_EQ(results[1].out, "Name saved.\n");
  EXPECT_THAT(results[2].out, ::testing::HasSubstr("\"name\":\"Dinner poll\",\"selected\":true"));
  EXPECT_EQ(results[3].out, "* " + id + "  Dinner poll  https://" + id + ".keplux.app/\n");
  // After unselect succeeds, info in the same terminal exits 1 with output starting "No app
  // selected here."
  EXPECT_EQ(results[4].status, 0);
  EXPECT_EQ(results[5].status, 1);
  EXPECT_THAT(results[5].out, ::testing::StartsWith("No app selected here."));

  // Outside that terminal the selection is not visible.
  RunResult elsewhere = user.run({"app", "list"});
  // A plain run outside that terminal lists the app without the star that marks the selection.
  EXPECT_EQ(elsewhere.out, "  " + id + "  Dinner poll  https://" + id + ".keplux.app/\n");
}

// Replies the development gateway never gives: the whole binary reports them once, on standard
// error, with status 1, keeps the reply privately and never sends the key anywhere.
TEST(AppCommands, RefusedCreationRepliesAreReportedWithTheRecoveryFile) {
  // A creation reply whose canonicalUrl and control point at a host other than the app's
  // keplux.app host; the binary must refuse it and send the key nowhere.
  nlohmann::json elsewhere = {{"appId", "abcdefghij23"},
                              {"appHost", "abcdefghij23.keplux.app"},
                              {"canonicalUrl", "https://evil.test/"},
                              {"control", "https://evil.test/api/app11"},
                              {"expiresAt", nullptr},
                              {"localDevUrl", "/_keplux-dev/host/abcdefghij23.keplux.app/"},
                              {"managementKey",
                               "kpx01.abcdefghij23.0123456789012345678901234567890123456789abc"},
                              {"schema", "keplux.app11.v1"},
                              {"state", "active"}};
  struct Case {
    std::string reply;
    std::string message;
  };
  // Each case pairs one scripted reply with the first part of the expected message; the 503
  // carries Retry-After, so the wait appears in seconds.
  const Case cases[] = {
      {test::http_reply(503, "busy", "Retry-After: 30\r\n"),
       "App creation returned HTTP 503; wait at least 30 seconds before trying again"},
      {test::http_reply(201, elsewhere.dump()),
       "The returned app address isn't trusted for this gateway; no key was sent to it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // A fresh user per case keeps one case's recovery file and store out of the next case.
    AppUser user;
    test::ScriptedServer server(c.reply);
    RunResult r = user.run({"app", "new", "--session", "s", "--base-url", server.url()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // The message is made into a pattern by putting a backslash before each ., ;, ( and ); the
    // fixed tail then names a recovery file with 32 hex digits in this user's data folder.
    EXPECT_THAT(r.err, MatchesRegex(std::regex_replace(c.message, std::regex("[.;()]"), "\\$&") +
                                    "\\. Creation was not retried\\. Inspect the private recovery "
                                    "file at " + user.data_dir().string() +
                                    "/creation-response-[0-9a-f]{32}\\.json before creating "
                                    "another app\n"));
    // Exactly one request reached the server, which is what "Creation was not retried" promises.
    EXPECT_EQ(server.requests().size(), 1u);
    // A refused reply leaves no saved app in the session.
    RunResult listed = user.run({"app", "list", "--json", "--session", "s"});
    EXPECT_EQ(listed.out, "{\"apps\":[]}\n");
  }
}

}  // namespace
}  // namespace keplux
