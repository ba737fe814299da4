/*
 * Runs create_app against a scripted local server that answers with one canned HTTP reply, using a
 * fresh AppHome for each run. Each test points the options at the server's port and calls
 * create_app with a CapturedConsole. It then checks the error text, the raw requests the server
 * recorded, the store and session selection, and which creation-response files remain.
 * retry_after_hint and next_steps_hint get table tests of their own. The local not_retried
 * rebuilds the exact failure sentence, so each error is compared whole, recovery path included.
 */
#include "create_app.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <optional>

#include "support/files.h"
#include "support/stored_apps.h"
#include "store/selection.h"
#include "support/scripted_server.h"

namespace keplux {
namespace {

using test::AppHome;
using test::http_reply;
using test::Reply;
using test::ScriptedServer;
using ::testing::HasSubstr;

// The result of parse_base_url is dereferenced without a check, so the test gateway URL for the
// port must parse.
AppOptions options_for(int port) {
  AppOptions options;
  options.base_url = *parse_base_url(test::gateway_url(port));
  return options;
}

// Uses the same wording create_app adds once the request has left. Tests can then compare the
// whole error against the recovery file actually found under the home.
std::string not_retried(const std::string& message, const std::filesystem::path& path) {
  return message + ". Creation was not retried. Inspect the private recovery file at " +
         path.string() + " before creating another app";
}

TEST(CreateApp, SendsOneRequestSavesSelectsAndCleansUp) {
  AppHome home;
  ScriptedServer server(http_reply(201, test::loopback_creation_reply().dump()));
  CapturedConsole console;
  AppOptions options = options_for(server.port());
  // The request-body check below expects "3mo" unchanged inside compact JSON, with no trailing
  // newline.
  options.expires_in = "3mo";

  // A session context makes create_app save and then select. An empty stderr shows that neither
  // the selection notice nor the kept-copy notice appeared.
  auto created = create_app(options, home.paths(), "named-dinner", console);
  ASSERT_TRUE(created) << created.error();
  EXPECT_EQ(created->app, test::loopback_app(server.port()));
  EXPECT_TRUE(created->selected);
  EXPECT_EQ(created->summary.expires_at, "2030-01-02T03:04:05Z");
  EXPECT_EQ(console.stderr_text, "");

  // Exactly one request shows creation is never retried. The last two checks show the request
  // carries no authorization and no idempotency header; the substring "dempotency" matches whether
  // or not the first letter is capitalised.
  ASSERT_EQ(server.requests().size(), 1u);
  const std::string request = server.requests()[0];
  EXPECT_THAT(request, ::testing::StartsWith("POST /api/app11/apps HTTP/1.1\r\n"));
  EXPECT_THAT(request, HasSubstr("\r\nContent-Type: application/json\r\n"));
  EXPECT_EQ(test::request_body(request), "{\"expiresIn\":\"3mo\"}");
  EXPECT_FALSE(test::any_authorization(server.requests()));
  EXPECT_THAT(request, ::testing::Not(HasSubstr("dempotency")));

  EXPECT_EQ(load_store(home.paths())->apps.at(selection_key(created->app)), created->app);
  EXPECT_EQ(read_selection(home.paths(), "named-dinner")->value_or(""),
            selection_key(created->app));
  // No creation-response file remains, so the recovery copy was removed after the app was saved.
  EXPECT_TRUE(home.files("creation-response").empty());
}

TEST(CreateApp, WithoutASessionSavesButDoesNotSelect) {
  AppHome home;
  ScriptedServer server(http_reply(201, test::loopback_creation_reply().dump()));
  CapturedConsole console;
  // Without a context nothing is selected, yet the app is still stored.
  auto created = create_app(options_for(server.port()), home.paths(), std::nullopt, console);
  ASSERT_TRUE(created) << created.error();
  EXPECT_FALSE(created->selected);
  EXPECT_EQ(load_store(home.paths())->apps.size(), 1u);
}

// Every refusal keeps the raw reply privately, names the file, saves nothing and never sends
// the key anywhere.
TEST(CreateApp, RefusedRepliesKeepTheRecoveryFile) {
  const std::string good = test::loopback_creation_reply().dump();
  // Appends spaces to the valid reply until the body is exactly `size` bytes, and it stays valid
  // JSON. `size` must not be smaller than the reply's own length.
  auto padded = [&](std::size_t size) { return good + std::string(size - good.size(), ' '); };
  // Drops one member, so the case can show which missing member is named.
  auto without = [](std::string member) {
    nlohmann::json reply = test::loopback_creation_reply();
    reply.erase(member);
    return reply.dump();
  };
  // Only control changes, so it no longer equals the canonical URL resolved with the control path,
  // and the mismatch refusal fires before any trust check.
  nlohmann::json mismatched = test::loopback_creation_reply();
  mismatched["control"] = "https://abcdefghij23.keplux.app/api/app11/";
  // Both addresses move together, so the control check passes and only the trust check refuses.
  nlohmann::json elsewhere = test::loopback_creation_reply();
  elsewhere["canonicalUrl"] = "https://evil.test/";
  elsewhere["control"] = "https://evil.test/api/app11";
  const std::string kUntrusted =
      "The returned app address isn't trusted for this gateway; no key was sent to it";
  // 32,768 brackets each way total 65,536 bytes, which is within the size limit. The refusal must
  // therefore come from parsing, not from size.
  const std::string deep = std::string(32768, '[') + std::string(32768, ']');

  struct Case {
    std::string what;
    std::string reply;
    std::string message;
    std::string kept;  // the recovery file's content; empty: the reply body
  };
  // Of the wait values, 30 is echoed, while ten digits or an HTTP date are dropped. 65,537 bytes
  // is one byte over the limit. A Content-Length of 500 with a shorter body makes reading fail
  // after the head. A NUL after an otherwise valid document makes the whole body invalid JSON.
  const Case cases[] = {
      {"503 with a wait", http_reply(503, "busy, try later", "Retry-After: 30\r\n"),
       "App creation returned HTTP 503; wait at least 30 seconds before trying again",
       "busy, try later"},
      {"ten-digit wait", http_reply(503, "x", "retry-after: 1234567890\r\n"),
       "App creation returned HTTP 503", "x"},
      {"date wait", http_reply(503, "x", "retry-after: Wed, 21 Oct 2015 07:28:00 GMT\r\n"),
       "App creation returned HTTP 503", "x"},
      {"200 instead of 201", http_reply(200, good), "App creation returned HTTP 200", good},
      {"65,537 bytes", http_reply(201, padded(65537)),
       "The creation response was larger than expected", padded(65537)},
      {"not JSON", http_reply(201, "{\"appId\":"), "The creation response wasn't valid JSON",
       "{\"appId\":"},
      {"body cut short",
       "HTTP/1.1 201 Created\r\nContent-Length: 500\r\n\r\n{\"appId\":\"abc",
       "Couldn't finish reading the creation response; the outcome is uncertain",
       "{\"appId\":\"abc"},
      {"NUL after the reply", http_reply(201, good + std::string("\0{}", 3)),
       "The creation response wasn't valid JSON", good + std::string("\0{}", 3)},
      {"nested 32,768 deep", http_reply(201, deep), "The creation response wasn't valid JSON",
       deep},
      {"control not on the canonical origin", http_reply(201, mismatched.dump()),
       "The app control URL doesn't match its canonical origin", mismatched.dump()},
      {"canonical outside the app domain", http_reply(201, elsewhere.dump()), kUntrusted,
       elsewhere.dump()},
      {"loopback without localDevUrl", http_reply(201, without("localDevUrl")), kUntrusted,
       without("localDevUrl")},
      {"no key", http_reply(201, without("managementKey")),
       "The app response is missing managementKey", without("managementKey")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets its own home and server, so no recovery file, stored app or selection carries
    // over between cases.
    AppHome home;
    ScriptedServer server(c.reply);
    CapturedConsole console;
    auto created = create_app(options_for(server.port()), home.paths(), "named-x", console);
    ASSERT_FALSE(created);
    // Exactly one reserved file must remain. Its content is the raw body, which has replaced the
    // prepared request record written before sending.
    auto kept = home.files("creation-response-");
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(created.error(), not_retried(c.message, kept[0]));
    EXPECT_EQ(test::read_file(kept[0]), c.kept);
    // The error text never includes the management key, even when the reply carried one.
    EXPECT_THAT(created.error(), ::testing::Not(HasSubstr(test::kTestKey)));

    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_FALSE(test::any_authorization(server.requests()));
    EXPECT_TRUE(load_store(home.paths())->apps.empty());
    // A refusal saves no app and leaves the session "named-x" with no selection.
    EXPECT_FALSE(*read_selection(home.paths(), "named-x"));
  }
}

TEST(CreateApp, AcceptsABodyOfExactlyTheLimit) {
  AppHome home;
  std::string body = test::loopback_creation_reply().dump();
  // Padding to 65,536 bytes shows the limit is inclusive: 65,537 is refused above, and this body
  // must be accepted.
  body.append(65536 - body.size(), ' ');
  ScriptedServer server(http_reply(201, body));
  CapturedConsole console;
  auto created = create_app(options_for(server.port()), home.paths(), std::nullopt, console);
  EXPECT_TRUE(created) << created.error();
}

TEST(CreateApp, AnUnreachableGatewayLeavesThePreparedRecord) {
  AppHome home;
  int port = 0;
  {
    // The server is destroyed at the end of this block, leaving a port with nothing listening, so
    // the failure happens before any reply.
    ScriptedServer closed(Reply(""));
    port = closed.port();
  }
  CapturedConsole console;
  auto created = create_app(options_for(port), home.paths(), std::nullopt, console);
  ASSERT_FALSE(created);
  auto kept = home.files("creation-response-");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(created.error(),
            not_retried("Couldn't connect to the public API; check the address, connection, and "
                        "TLS trust",
                        kept[0]));
  // With no reply, the file still holds the record written before sending: the request URL with a
  // prepared status.
  EXPECT_EQ(test::read_file(kept[0]), "{\"request\":\"" + test::gateway_url(port) +
                                          "api/app11/apps\",\"status\":\"prepared\"}");
}

TEST(CreateApp, NeverReplacesASavedKey) {
  AppHome home;
  ScriptedServer server(http_reply(201, test::loopback_creation_reply().dump()));
  CapturedConsole console;
  ASSERT_TRUE(create_app(options_for(server.port()), home.paths(), std::nullopt, console));
  // The same canned reply gives the same app twice. add_app refuses the second one after the
  // request has gone out, so the recovery file stays and the error names it.
  auto second = create_app(options_for(server.port()), home.paths(), std::nullopt, console);
  ASSERT_FALSE(second);
  auto kept = home.files("creation-response-");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(second.error(),
            not_retried("That app already has a saved key; it was not replaced", kept[0]));
}

TEST(CreateApp, ABrokenStoreStopsBeforeAnythingIsSent) {
  AppHome home;
  ScriptedServer server(http_reply(201, test::loopback_creation_reply().dump()));
  // An unterminated "{" makes the stored apps file invalid JSON.
  std::ofstream(home.paths().data_dir / "apps.json") << "{";
  std::filesystem::permissions(home.paths().data_dir / "apps.json",
                               std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  CapturedConsole console;
  auto created = create_app(options_for(server.port()), home.paths(), std::nullopt, console);
  ASSERT_FALSE(created);
  EXPECT_THAT(created.error(), HasSubstr("Private storage is not valid JSON"));
  // Zero connections and no recovery file show that the store check runs before a file is reserved
  // or anything is sent.
  EXPECT_EQ(server.connections(), 0);
  EXPECT_TRUE(home.files("creation-response-").empty());
}

TEST(RetryAfterHint, TakesOneToNineDigitsOnly) {
  struct Case {
    std::string value;
    std::optional<std::string> hint;
  };
  // Nine digits pass and ten are dropped. Empty, spaced, signed, decimal and date values are also
  // dropped.
  const Case cases[] = {{"30", "30"},          {"0", "0"},   {"123456789", "123456789"},
                        {"1234567890", {}},    {"", {}},     {"3 0", {}},
                        {"-1", {}},            {"1.5", {}},  {"Wed, 21 Oct 2015 07:28:00 GMT", {}}};
  for (const Case& c : cases) {
    // The header is written "Retry-After" while lookup uses "retry-after", so these cases rely on
    // find_header matching names without regard to case.
    EXPECT_EQ(retry_after_hint({{"Retry-After", c.value}}), c.hint) << c.value;
  }
  EXPECT_EQ(retry_after_hint({}), std::nullopt);
}

TEST(NextStepsHint, NamesWhatTheNextCommandNeeds) {
  StoredApp production{"abcdefghij23", "https://gateway.keplux.dev/", "", "", ""};
  StoredApp quoted{"abcdefghij23", "http://it's.example/", "", "", ""};
  AppOptions plain;
  AppOptions with_app;
  with_app.app = "abcdefghij23";
  struct Case {
    const AppOptions* options;
    const StoredApp* app;
    std::optional<std::string> context;
    std::string hint;
  };
  // A named session gives --session with "named-" stripped, and a terminal context gives nothing.
  // No context or an explicit --app gives --app. A non-default gateway adds --base-url, with the
  // apostrophe written as '\''.
  const Case cases[] = {
      {&plain, &production, "named-dinner", " --session dinner"},
      {&plain, &production, "tty-abc-1-2-3", ""},
      {&plain, &production, std::nullopt, " --app abcdefghij23"},
      {&with_app, &production, "named-dinner", " --app abcdefghij23"},
      {&plain, &quoted, "tty-abc-1-2-3", " --base-url 'http://it'\\''s.example/'"},
      {&plain, &quoted, "named-x", " --session x --base-url 'http://it'\\''s.example/'"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(next_steps_hint(*c.options, *c.app, c.context), c.hint) << c.hint;
  }
}

}  // namespace
}  // namespace keplux
