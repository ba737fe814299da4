/*
 * Tests run_app_expires end to end against a scripted gateway that answers GET lifecycle reads and
 * PATCH updates separately. They check the exact requests and output of a confirmed change. They
 * check that a read that can't be trusted stops before any PATCH or private record exists, and
 * that every uncertain outcome keeps exactly one record holding the request but not the key. They
 * also check that a lost answer is not resent, that revisions up to 2^53-1 confirm, that deep JSON
 * fails with a message on a small stack, and the lifetime text grammar.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "app_commands.h"
#include "support/files.h"
#include "support/stored_apps.h"
#include "lifetime_text.h"
#include "store/selection.h"
#include "support/scripted_server.h"
#include "support/small_stack.h"

namespace keplux {
namespace {

using nlohmann::json;
using test::AppHome;
using test::http_reply;
using test::ScriptedServer;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Builds a lifecycle reply for app abcdefghij23; revision and expiresAt are json values, so cases
// can pass a string, a fraction, a negative number or null.
json lifecycle(json revision, json expires_at) {
  return {{"appId", "abcdefghij23"},
          {"schema", "keplux.app11.v1"},
          {"state", "active"},
          {"expiresAt", std::move(expires_at)},
          {"revision", std::move(revision)}};
}

// A 200 read whose ETag header is given verbatim, so cases can make it disagree with the revision;
// its expiresAt is always set.
std::string read_reply(json revision, std::string etag) {
  return http_reply(200, lifecycle(std::move(revision), "2030-01-01T00:00:00Z").dump(),
                    "ETag: " + etag + "\r\n");
}

// A gateway that answers the read with `read` and the update with `update`.
struct LifecycleServer {
  // Routes by request line: any PATCH gets `update` and everything else gets `read`; both strings
  // are copied into the handler.
  LifecycleServer(std::string read, std::string update)
      : server([read, update](const std::string& request) {
          return test::Reply(request.starts_with("PATCH ") ? update : read);
        }) {}
  // Only the PATCH requests, so tests can count how many updates actually reached the gateway.
  std::vector<std::string> patches() const {
    std::vector<std::string> found;
    for (const auto& r : server.requests()) {
      if (r.starts_with("PATCH ")) found.push_back(r);
    }
    return found;
  }
  ScriptedServer server;
};

// Names the app by its id, so lookup needs no selection; no session is set unless a test sets one.
AppOptions app_options(bool json_output = false) {
  AppOptions options;
  options.app = "abcdefghij23";
  options.json = json_output;
  return options;
}

TEST(AppExpires, SendsAConditionalIdempotentUpdateAndConfirmsIt) {
  AppHome home;
  LifecycleServer gateway(read_reply(7, "\"7\""),
                          http_reply(200, lifecycle(8, "2030-02-01T00:00:00Z").dump()));
  ASSERT_TRUE(add_app(home.paths(), test::loopback_app(gateway.server.port())));
  ASSERT_TRUE(write_selection(home.paths(), "named-s",
                              selection_key(test::loopback_app(gateway.server.port()))));
  CapturedConsole console;
  AppOptions options = app_options();
  // With a session set, run_app_expires reads the selection after the update, and only to set the
  // selected flag.
  options.session = "s";
  auto done = run_app_expires(options, std::string("7d"), console);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(console.stdout_text,
            "Online lifetime updated.\n\n"
            "https://abcdefghij23.keplux.app/\n\nApp: abcdefghij23\nStatus: active\n"
            "Online until: 2030-02-01T00:00:00Z\n");
  EXPECT_EQ(console.stderr_text, "");

  auto requests = gateway.server.requests();
  // Exactly one read and one update: nothing is retried and nothing else is sent.
  ASSERT_EQ(requests.size(), 2u);
  const std::string path = "/_keplux-dev/host/abcdefghij23.keplux.app/api/app11/lifecycle";
  EXPECT_THAT(requests[0], StartsWith("GET " + path + " HTTP/1.1\r\n"));
  EXPECT_THAT(requests[1], StartsWith("PATCH " + path + " HTTP/1.1\r\n"));
  EXPECT_THAT(requests[1], HasSubstr("\r\nIf-Match: \"7\"\r\n"));
  EXPECT_THAT(requests[1], ::testing::ContainsRegex("\r\nIdempotency-Key: [0-9a-f]{32}\r\n"));
  EXPECT_THAT(requests[1], HasSubstr("\r\nContent-Type: application/json\r\n"));
  EXPECT_THAT(requests[1], HasSubstr("\r\nAuthorization: Bearer " + test::kTestKey + "\r\n"));
  // The sent body is compact JSON with nothing after it, since run_app_expires drops the last
  // character json_line produces.
  EXPECT_EQ(test::request_body(requests[1]), "{\"expiresIn\":\"7d\"}");
  // A confirmed update removes its private lifecycle-request record.
  EXPECT_TRUE(home.files("lifecycle-request-").empty());

  // never, as JSON: only the summary line, with the selected flag.
  LifecycleServer never(read_reply(8, "\"8\""), http_reply(200, lifecycle(9, nullptr).dump()));
  // A fresh home with no session: the JSON output has selected false and no "Online lifetime
  // updated." line.
  AppHome other_home;
  ASSERT_TRUE(add_app(other_home.paths(), test::loopback_app(never.server.port())));
  CapturedConsole json_console;
  ASSERT_TRUE(run_app_expires(app_options(true), std::nullopt, json_console));
  EXPECT_EQ(json_console.stdout_text,
            "{\"appId\":\"abcdefghij23\",\"canonicalUrl\":\"https://abcdefghij23.keplux.app/\","
            "\"expiresAt\":null,\"selected\":false,\"state\":\"active\"}\n");
  // No lifetime sends expiresAt null, and the reply's null expiresAt is what confirms that change.
  EXPECT_EQ(test::request_body(never.patches().at(0)), "{\"expiresAt\":null}");
}

TEST(AppExpires, RefusesBeforeSendingWhenTheReadIsNotTrustworthy) {
  const std::string kDisagree = "Lifecycle revision and ETag don't agree; nothing was changed";
  const std::string kRevision = "Invalid lifecycle revision; nothing was changed";
  struct Case {
    std::string what;
    std::string read;
    std::string message;
  };
  // Each case fails inside read_lifecycle. The ETag must be exactly the revision in double quotes,
  // so a bare 7, a weak W/"7" or "6" disagree. The revision must be an integer from 1 to 2^53-2,
  // so 9007199254740991 (2^53-1) is refused even though its ETag matches.
  const Case cases[] = {
      {"etag without quotes", read_reply(7, "7"), kDisagree},
      {"weak etag", read_reply(7, "W/\"7\""), kDisagree},
      {"etag of another revision", read_reply(7, "\"6\""), kDisagree},
      {"revision 0", read_reply(0, "\"0\""), kRevision},
      {"negative revision", read_reply(-3, "\"-3\""), kRevision},
      {"fractional revision", read_reply(7.5, "\"7.5\""), kRevision},
      {"revision as a string", read_reply("7", "\"7\""), kRevision},
      {"revision past 2^53-2", read_reply(9007199254740991LL, "\"9007199254740991\""), kRevision},
      {"no etag", http_reply(200, lifecycle(7, nullptr).dump()),
       "The lifecycle response has no revision ETag; nothing was changed"},
      {"404", http_reply(404, "{}", "ETag: \"7\"\r\n"),
       "Couldn't read the app lifetime (HTTP 404); nothing was changed"},
      {"not JSON", http_reply(200, "<html>", "ETag: \"7\"\r\n"),
       "Invalid lifecycle JSON; nothing was changed"},
      {"NUL and more after the JSON",
       http_reply(200, lifecycle(7, nullptr).dump() + std::string("\0{}", 3), "ETag: \"7\"\r\n"),
       "Invalid lifecycle JSON; nothing was changed"},
      {"another app", http_reply(200, json{{"appId", "zzzzzzzzzzzz"}}.dump(), "ETag: \"7\"\r\n"),
       "The reply doesn't describe the requested app"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AppHome home;
    // The update reply would be accepted, but no case may get far enough to send a PATCH.
    LifecycleServer gateway(c.read, http_reply(200, "{}"));
    ASSERT_TRUE(add_app(home.paths(), test::loopback_app(gateway.server.port())));
    CapturedConsole console;
    auto done = run_app_expires(app_options(), std::string("7d"), console);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), c.message);
    // No PATCH and no record file: the record is reserved only after the read has fully succeeded.
    EXPECT_TRUE(gateway.patches().empty());
    EXPECT_TRUE(home.files("lifecycle-request-").empty());
    EXPECT_EQ(console.stdout_text, "");
  }
}

TEST(AppExpires, KeepsTheRecordWheneverTheOutcomeIsUncertain) {
  const std::string kUnconfirmed = "The update reply didn't confirm the requested change";
  struct Case {
    std::string what;
    std::optional<std::string> lifetime;
    std::string update;
    std::string message;
  };
  // Each case passes the read, sends one PATCH and then fails. The reply must show revision 7+1=8,
  // with expiresAt present for a lifetime text and null for never. A 409 or 500, an invalid or
  // cut-off body, or an unknown state all leave the outcome uncertain too.
  const Case cases[] = {
      {"revision old+2", "7d", http_reply(200, lifecycle(9, "2030-02-01T00:00:00Z").dump()),
       kUnconfirmed},
      {"same revision", "7d", http_reply(200, lifecycle(7, "2030-02-01T00:00:00Z").dump()),
       kUnconfirmed},
      {"never still expiring", std::nullopt,
       http_reply(200, lifecycle(8, "2030-02-01T00:00:00Z").dump()), kUnconfirmed},
      {"7d without expiry", "7d", http_reply(200, lifecycle(8, nullptr).dump()), kUnconfirmed},
      {"409", "7d", http_reply(409, "{}"),
       "The app changed while updating its lifetime; read its current info first"},
      {"500", "7d", http_reply(500, "{}"), "Lifetime update returned HTTP 500"},
      {"not JSON", "7d", http_reply(200, "ok"),
       "The update reply wasn't valid JSON; the outcome is uncertain"},
      {"NUL and more after the JSON", "7d",
       http_reply(200, lifecycle(8, "2030-02-01T00:00:00Z").dump() + std::string("\0 ", 2)),
       "The update reply wasn't valid JSON; the outcome is uncertain"},
      {"bad state", "7d",
       http_reply(200, json{{"appId", "abcdefghij23"}, {"schema", "keplux.app11.v1"},
                            {"state", "gone"}, {"expiresAt", nullptr}, {"revision", 8}}
                           .dump()),
       "The app response has an unrecognized state"},
      {"cut short", "7d", "HTTP/1.1 200 OK\r\nContent-Length: 90\r\n\r\n{\"appId\"",
       "Couldn't finish reading the API response"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AppHome home;
    LifecycleServer gateway(read_reply(7, "\"7\""), c.update);
    ASSERT_TRUE(add_app(home.paths(), test::loopback_app(gateway.server.port())));
    CapturedConsole console;
    auto done = run_app_expires(app_options(), c.lifetime, console);
    ASSERT_FALSE(done);
    // Exactly one record remains, and the error names its path.
    auto kept = home.files("lifecycle-request-");
    ASSERT_EQ(kept.size(), 1u);
    // The failing step's message is always followed by the same not-retried suffix.
    EXPECT_EQ(done.error(), c.message +
                                ". The update was not retried. Check app info before repeating "
                                "it; request details are saved privately at " +
                                kept[0].string());
    EXPECT_EQ(gateway.patches().size(), 1u);

    json record = json::parse(test::read_file(kept[0]));
    // The record holds exactly five fields: appId, body, idempotencyKey, ifMatch and url.
    ASSERT_EQ(record.size(), 5u);
    EXPECT_EQ(record["appId"], "abcdefghij23");
    json body = c.lifetime ? json{{"expiresIn", *c.lifetime}} : json{{"expiresAt", nullptr}};
    EXPECT_EQ(record["body"], body);
    EXPECT_EQ(record["ifMatch"], "\"7\"");
    EXPECT_EQ(record["url"], test::loopback_app(gateway.server.port()).control + "/lifecycle");
    // The record's idempotency key is the one the PATCH carried, so the saved record matches the
    // request that was sent.
    EXPECT_THAT(gateway.patches()[0],
                HasSubstr("Idempotency-Key: " + record["idempotencyKey"].get<std::string>()));
    // The bearer key must not appear anywhere in the record.
    EXPECT_THAT(test::read_file(kept[0]), ::testing::Not(HasSubstr(test::kTestKey)));
  }
}

// Reads 9007199254740990 (2^53-2, the largest accepted read) and is answered with
// 9007199254740991; confirm_update allows one more than the read limit, so this is confirmed.
TEST(AppExpires, ConfirmsAnUpdateFromTheLargestRevision) {
  AppHome home;
  LifecycleServer gateway(
      read_reply(9007199254740990LL, "\"9007199254740990\""),
      http_reply(200, lifecycle(9007199254740991LL, "2030-02-01T00:00:00Z").dump()));
  ASSERT_TRUE(add_app(home.paths(), test::loopback_app(gateway.server.port())));
  CapturedConsole console;
  auto done = run_app_expires(app_options(), std::string("7d"), console);
  EXPECT_TRUE(done) << done.error();
  EXPECT_TRUE(home.files("lifecycle-request-").empty());
}

TEST(AppExpires, AnUpdateWhoseAnswerWasLostIsNotSentAgain) {
  // The read leaves its connection open; the update on it is cut off unanswered. Sent again,
  // it would be answered as applied and reported as done.
  AppHome home;
  std::atomic<int> updates{0};
  ScriptedServer gateway([&](const std::string& request) {
    // The read keeps its connection open, so the PATCH can travel on that same connection.
    if (!request.starts_with("PATCH ")) return test::Reply(read_reply(7, "\"7\""), test::Reply::Then::kKeepOpen);
    // An empty reply stands for the lost answer; a second PATCH would be answered as applied.
    if (++updates == 1) return test::Reply("");
    return test::Reply(http_reply(200, lifecycle(8, "2030-02-01T00:00:00Z").dump()));
  });
  ASSERT_TRUE(add_app(home.paths(), test::loopback_app(gateway.port())));
  CapturedConsole console;
  auto done = run_app_expires(app_options(), std::string("7d"), console);
  ASSERT_FALSE(done);
  auto kept = home.files("lifecycle-request-");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(done.error(),
            "Couldn't complete the public API request. The update was not retried. Check app "
            "info before repeating it; request details are saved privately at " +
                kept[0].string());
  // Only one PATCH reached the gateway, so the update was not sent again on a new connection.
  EXPECT_EQ(updates.load(), 1);
  EXPECT_EQ(console.stdout_text, "");
}

TEST(AppExpires, DeeplyNestedRepliesGetAMessageOnASmallStack) {
  // 32768 nested arrays, 65536 bytes in all, must give a JSON error and not exhaust the small
  // stack, whether they come in the read or in the update reply.
  const std::string deep = std::string(32768, '[') + std::string(32768, ']');
  ASSERT_EQ(deep.size(), 65536u);
  struct Case {
    std::string what;
    std::string read;
    std::string update;
    std::string message;
  };
  const Case cases[] = {
      {"read", http_reply(200, deep, "ETag: \"7\"\r\n"), http_reply(200, "{}"),
       "Invalid lifecycle JSON; nothing was changed"},
      {"update", read_reply(7, "\"7\""), http_reply(200, deep),
       "The update reply wasn't valid JSON; the outcome is uncertain"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AppHome home;
    LifecycleServer gateway(c.read, c.update);
    ASSERT_TRUE(add_app(home.paths(), test::loopback_app(gateway.server.port())));
    CapturedConsole console;
    Result<void> done;
    test::run_on_small_stack([&] { done = run_app_expires(app_options(), std::string("7d"), console); });
    ASSERT_FALSE(done);
    // StartsWith, because an update failure also gets the not-retried suffix and the record path.
    EXPECT_THAT(done.error(), StartsWith(c.message));
  }
}

TEST(ValidLifetimeText, FollowsTheDurationGrammar) {
  // These cases show the grammar: one to eight digits without a leading zero, then lower-case h, d
  // or mo, with nothing before or after.
  for (std::string_view good : {"6h", "7d", "3mo", "99999999d", "1mo", "10h"}) {
    EXPECT_TRUE(valid_lifetime_text(good)) << good;
  }
  // Refused: zero, a leading zero, w or m units, fractions, nine digits, a missing number or unit,
  // upper case, spaces, signs and two units.
  for (std::string_view bad : {"0d", "07d", "1w", "1.5d", "123456789h", "100000000d", "d", "mo",
                               "7D", "7MO", "7", "", " 7d", "7d ", "-7d", "7m", "7dmo"}) {
    EXPECT_FALSE(valid_lifetime_text(bad)) << bad;
  }
}

}  // namespace
}  // namespace keplux
