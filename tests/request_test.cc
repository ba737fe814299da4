// End-to-end: `keplux request` against the development gateway's private API (and scripted
// gateways for answers the real one never gives), as a script or an agent runs it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include <nlohmann/json.hpp>

#include "platform/base64.h"
#include "support/app_harness.h"
#include "support/scripted_server.h"
#include "support/stored_apps.h"

namespace keplux {
namespace {

using nlohmann::json;
using test::AppUser;
using test::DevGateway;
using test::RunOptions;
using test::RunResult;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// 64 << 20 is 67108864 bytes, the limit for both request and response bodies.
constexpr std::size_t k64MiB = std::size_t{64} << 20;
// Moving 64 MiB through a sanitizer build on a busy machine takes well over the usual minute.
constexpr std::chrono::milliseconds kBigBodyTimeout{300'000};
// The dot is escaped because the notice is used inside regular expressions; the saved file's path
// follows it.
constexpr char kCaptureNotice[] =
    "Recognized credentials were hidden\\. Original response saved privately: ";

// A user with one app on a fresh development gateway, selected for the session "s".
class DevApp {
 public:
  // Faults are enabled so tests can add delay rules; the app is created and selected for session
  // "s" before any test runs.
  DevApp() : gateway_({"--enable-faults"}) {
    RunResult created = user_.run({"app", "new", "--base-url", gateway_.url(), "--session", "s"});
    EXPECT_EQ(created.status, 0) << created.err;
    id_ = test::app_id_in(created.out);
  }

  // Puts "request" first and "--session s" last, so each call targets the app this fixture
  // created.
  RunResult request(std::vector<std::string> args, const RunOptions& options = {}) {
    args.insert(args.begin(), "request");
    args.insert(args.end(), {"--session", "s"});
    return user_.run(args, options);
  }

  // The echo endpoint's view of one request sent with `args`.
  json echoed(std::vector<std::string> args, const RunOptions& options = {}) {
    // The echo path becomes the first positional argument, ahead of the caller's options.
    args.insert(args.begin(), "/api/dev/echo");
    RunResult r = request(args, options);
    EXPECT_EQ(r.status, 0) << r.err;
    // Parsing without exceptions returns a discarded value for text that isn't JSON, so the test's
    // later comparisons fail instead of throwing.
    return json::parse(r.out, nullptr, false);
  }

  void add_fault(const json& rule) {
    std::string origin = gateway_.url();
    origin.pop_back();  // httplib takes "http://host:port" without a path
    httplib::Client client(origin);
    // Unlike the curl helper in the publish tests, this accepts only status 201 for an added rule.
    auto res = client.Post("/_keplux-dev/faults", rule.dump(), "application/json");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 201) << res->body;
  }

  AppUser& user() { return user_; }
  const std::string& id() const { return id_; }
  // The absolute URL of a path on the app's origin in the development gateway, for tests that pass
  // a full URL.
  std::string app_url(std::string_view path) const {
    return gateway_.url() + "_keplux-dev/host/" + id_ + ".keplux.app/" + std::string(path);
  }

 private:
  DevGateway gateway_;
  AppUser user_;
  std::string id_;
};

// The echo reports headers as a list of name/value pairs; all values with this exact name are
// collected in order, and callers pass lowercase names to match the echo's form.
std::vector<std::string> header_values(const json& echo, const std::string& name) {
  std::vector<std::string> values;
  for (const json& h : echo["headers"]) {
    if (h["name"] == name) values.push_back(h["value"]);
  }
  return values;
}

std::filesystem::path captured_path(const std::string& err) {
  std::smatch match;
  // The notice must be the last line of standard error; with no match the empty path is returned,
  // and later file checks on it then fail.
  static const std::regex kNotice("saved privately: (/.*\\.json)\n$");
  return std::regex_search(err, match, kNotice) ? std::filesystem::path(match[1].str())
                                                : std::filesystem::path();
}

TEST(Request, SendsTheMethodHeadersAndBodyAsGiven) {
  DevApp app;
  const auto dir = app.user().home().root();
  test::write_file(dir / "body.json", "{\"from\":\"file\"}");
  struct Case {
    std::vector<std::string> args;
    std::string stdin_data;
    std::string method;
    std::string body;
  };
  // No options gives a GET; any body without -X turns it into a POST; "@path" reads a file and
  // "@-" reads standard input.
  const Case cases[] = {
      {{}, "", "GET", ""},
      {{"-d", "hello"}, "", "POST", "hello"},
      {{"-X", "PUT", "--data", "hello"}, "", "PUT", "hello"},
      {{"-X", "DELETE"}, "", "DELETE", ""},
      {{"--data-binary", "@" + (dir / "body.json").string()}, "", "POST", "{\"from\":\"file\"}"},
      {{"-X", "PATCH", "-d", "@-"}, "from stdin\n", "PATCH", "from stdin\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.body);
    json echo = app.echoed(c.args, RunOptions{.stdin_data = c.stdin_data});
    EXPECT_EQ(echo["method"], c.method);
    EXPECT_EQ(echo["body"], c.body);
    EXPECT_EQ(echo["bodyBytes"], c.body.size());
    // The key goes along; no content type is made up for the body.
    EXPECT_EQ(header_values(echo, "authorization"), std::vector<std::string>{"[the app's key]"});
    EXPECT_EQ(header_values(echo, "content-type"), std::vector<std::string>{});
    EXPECT_EQ(header_values(echo, "user-agent"), std::vector<std::string>{"keplux-cli/0.1.0"});
  }

  // The caller's headers are sent as given; one named like a default replaces the default.
  RunResult sent = app.request({"/api/dev/echo?q=a%20b", "-H", "Accept: text/plain", "-H",
                                "X-Trace:  one ", "-H", "x-trace: two"});
  ASSERT_EQ(sent.status, 0) << sent.err;
  json echo = json::parse(sent.out);
  EXPECT_EQ(header_values(echo, "accept"), std::vector<std::string>{"text/plain"});
  EXPECT_EQ(header_values(echo, "cache-control"), std::vector<std::string>{"no-cache, no-store"});
  EXPECT_EQ(header_values(echo, "x-trace"), (std::vector<std::string>{"one", "two"}));
  // The query string, percent-encoding included, reaches the gateway unchanged, under the dev-host
  // prefix.
  EXPECT_EQ(echo["target"], "/_keplux-dev/host/" + app.id() + ".keplux.app/api/dev/echo?q=a%20b");
}

TEST(Request, PrintsTheAnswerAsTextHeadersOrJson) {
  DevApp app;
  const std::string path = "/api/dev/generate?bytes=200";
  RunResult plain = app.request({path});
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(plain.out.size(), 200u);
  EXPECT_EQ(plain.err, "");
  const json document = json::parse(plain.out);

  RunResult included = app.request({path, "--include"});
  ASSERT_EQ(included.status, 0) << included.err;
  // --include prints "HTTP <status>", the headers in lowercase, a blank line, then the body
  // exactly as the plain run printed it.
  EXPECT_THAT(included.out, StartsWith("HTTP 200\n"));
  EXPECT_THAT(included.out, HasSubstr("\ncontent-type: application/json\n"));
  EXPECT_THAT(included.out, HasSubstr("\ncontent-length: 200\n"));
  EXPECT_TRUE(included.out.ends_with("\n\n" + plain.out)) << included.out;

  // An absolute URL on the app's own origin, inside its API, is the same request.
  RunResult as_json = app.request({app.app_url("api/dev/generate?bytes=200"), "--json"});
  ASSERT_EQ(as_json.status, 0) << as_json.err;
  EXPECT_EQ(as_json.err, "");
  ASSERT_TRUE(as_json.out.ends_with("}\n"));
  // One line only: the first newline is the final character.
  EXPECT_EQ(as_json.out.find('\n'), as_json.out.size() - 1);
  json line = json::parse(as_json.out);
  EXPECT_EQ(line["body"], document);
  EXPECT_EQ(line["ok"], true);
  EXPECT_EQ(line["redacted"], false);
  EXPECT_EQ(line["status"], 200);
  EXPECT_EQ(line["headers"][0], (json{{"name", "cache-control"}, {"value", "no-store"}}));
  std::vector<std::string> keys;
  for (const auto& [key, value] : line.items()) keys.push_back(key);
  // nlohmann::json iterates keys in sorted order, so this checks which members exist; the
  // StartsWith below checks the order in the actual output.
  EXPECT_EQ(keys, (std::vector<std::string>{"body", "headers", "ok", "redacted", "status"}));
  EXPECT_THAT(as_json.out, StartsWith("{\"body\":{\"items\":[{\"active\":true,"));

  // Text that isn't JSON is a string member.
  json text = json::parse(app.request({"/api/dev/generate?kind=text&bytes=40", "--json"}).out);
  EXPECT_EQ(text["body"], "2027-01-15T08:00:00Z info served /items/");
}

TEST(Request, SavesTheAnswerToANewPrivateFileOnly) {
  DevApp app;
  // A folder of its own: a sandboxed run never gets write access to the one holding HOME.
  const auto dir = app.user().home().root() / "files";
  std::filesystem::create_directory(dir);
  RunResult saved = app.request({"/api/dev/generate?bytes=300", "-o", (dir / "out.json").string()});
  ASSERT_EQ(saved.status, 0) << saved.err;
  EXPECT_EQ(saved.out, "");
  EXPECT_EQ(test::read_file(dir / "out.json").size(), 300u);
  // The saved file is readable and writable by its owner only.
  EXPECT_EQ(test::file_mode(dir / "out.json"), 0600u);

  // A relative output name resolves against the working directory, and the JSON line reports it as
  // given instead of including the body.
  RunResult as_json = app.request(
      {"/api/dev/generate?bytes=300", "--json", "--output", "out2.json"}, RunOptions{.cwd = dir});
  ASSERT_EQ(as_json.status, 0) << as_json.err;
  json line = json::parse(as_json.out);
  EXPECT_FALSE(line.contains("body"));
  EXPECT_EQ(line["outputFile"], "out2.json");
  // The same generator parameters produced identical bytes both times.
  EXPECT_EQ(test::read_file(dir / "out2.json"), test::read_file(dir / "out.json"));
}

TEST(Request, HidesCredentialsAndKeepsTheOriginalPrivately) {
  DevApp app;
  RunResult shown = app.request({"/api/app11/webhooks"});
  ASSERT_EQ(shown.status, 0) << shown.err;
  json body = json::parse(shown.out);
  EXPECT_EQ(body["previousKeyPreview"], "[redacted]");
  EXPECT_EQ(body["signingSecret"], "[redacted]");
  EXPECT_EQ(body["appId"], app.id());
  // Credentials are hidden on standard output, and standard error names a private capture file in
  // the data folder with a 32-hex-digit name.
  EXPECT_THAT(shown.err, MatchesRegex(std::string(kCaptureNotice) +
                                      app.user().data_dir().string() +
                                      "/request-response-[0-9a-f]{32}\\.json\n"));
  const auto capture = captured_path(shown.err);
  EXPECT_EQ(test::file_mode(capture), 0600u);
  json record = json::parse(test::read_file(capture));
  // The capture keeps the unredacted body as Base64, so the original value can still be seen
  // there.
  auto original = base64_decode(record["bodyBase64"].get<std::string>());
  ASSERT_TRUE(original);
  EXPECT_EQ(json::parse(*original)["previousKeyPreview"].get<std::string>().substr(0, 6),
            "kpx01.");
  EXPECT_EQ(record["status"], 200);

  // A key-shaped value deep inside a large document; in JSON mode the path is a member.
  RunResult as_json = app.request({"/api/dev/generate?bytes=100000&credential=key", "--json"});
  ASSERT_EQ(as_json.status, 0) << as_json.err;
  EXPECT_EQ(as_json.err, "");
  json line = json::parse(as_json.out);
  EXPECT_EQ(line["redacted"], true);
  EXPECT_THAT(line["privateResponseFile"].get<std::string>(),
              MatchesRegex(".*/request-response-[0-9a-f]{32}\\.json"));
  // The credential sits in the middle item, at index size / 2, four levels down, and only that
  // note is replaced.
  EXPECT_EQ(line["body"]["items"][line["body"]["items"].size() / 2]["deep"]["level1"]["level2"]
                ["level3"]["note"],
            "[redacted]");

  // The same in plain text: the whole answer is hidden.
  RunResult text = app.request({"/api/dev/generate?kind=text&bytes=5000&credential=key"});
  ASSERT_EQ(text.status, 0) << text.err;
  // For a text body no part can be hidden on its own, so the whole output becomes one marker line.
  EXPECT_EQ(text.out, "[redacted: response saved privately]\n");
  EXPECT_THAT(text.err, StartsWith("Recognized credentials were hidden."));
}

TEST(Request, AnswersUpTo64MiBAreTakenAndLargerOnesRefused) {
  DevApp app;
  // A folder of its own: a sandboxed run never gets write access to the one holding HOME.
  const auto dir = app.user().home().root() / "files";
  std::filesystem::create_directory(dir);
  // Exactly 64 MiB is accepted and written to the output file in full; the long timeout covers
  // slow builds.
  RunResult full = app.request({"/api/dev/generate?bytes=" + std::to_string(k64MiB), "-o",
                                (dir / "big.json").string()},
                               RunOptions{.timeout = kBigBodyTimeout});
  ASSERT_EQ(full.status, 0) << full.err;
  EXPECT_EQ(std::filesystem::file_size(dir / "big.json"), k64MiB);

  // Both values of the generator's chunked switch get the same refusal at one byte over the limit,
  // with nothing printed on standard output.
  for (const std::string chunked : {"0", "1"}) {
    SCOPED_TRACE(chunked);
    RunResult over = app.request(
        {"/api/dev/generate?chunked=" + chunked + "&bytes=" + std::to_string(k64MiB + 1)},
        RunOptions{.timeout = kBigBodyTimeout});
    EXPECT_EQ(over.status, 1);
    EXPECT_EQ(over.out, "");
    EXPECT_EQ(over.err, "The response body exceeds 64 MiB\n");
  }

  // Request bodies: exactly 64 MiB from standard input is sent, one byte more is not.
  json echo = app.echoed({"-d", "@-"}, RunOptions{.stdin_data = std::string(k64MiB, 'a'),
                                                  .timeout = kBigBodyTimeout});
  EXPECT_EQ(echo["bodyBytes"], k64MiB);
  RunResult too_long = app.request({"/api/dev/echo", "-d", "@-"},
                                   RunOptions{.stdin_data = std::string(k64MiB + 1, 'a'),
                                              .timeout = kBigBodyTimeout});
  EXPECT_EQ(too_long.status, 1);
  EXPECT_EQ(too_long.err, "The request body exceeds 64 MiB\n");
}

TEST(Request, FollowsNothingAndFailsOnErrorStatuses) {
  DevApp app;
  // The 301 and its location are printed but not followed, and the run still exits with 1.
  RunResult moved = app.request({"/api/dev/redirect", "-i"});
  EXPECT_EQ(moved.status, 1);
  EXPECT_THAT(moved.out, StartsWith("HTTP 301\n"));
  EXPECT_THAT(moved.out, HasSubstr("\nlocation: /_keplux-dev/host/" + app.id() +
                                   ".keplux.app/api/dev/echo\n"));
  EXPECT_EQ(moved.err, "Request returned HTTP 301; it was not redirected or retried\n");

  RunResult missing = app.request({"/api/nothing/here"});
  EXPECT_EQ(missing.status, 1);
  // An error status still prints the body, here the gateway's JSON error, while exiting with 1.
  EXPECT_EQ(json::parse(missing.out)["error"], "not_found");
  EXPECT_EQ(missing.err, "Request returned HTTP 404; it was not redirected or retried\n");
  RunResult missing_json = app.request({"/api/nothing/here", "--json"});
  EXPECT_EQ(missing_json.status, 1);
  json line = json::parse(missing_json.out);
  // In JSON mode the error is shown as ok false together with the status, with the same message on
  // standard error.
  EXPECT_EQ(line["ok"], false);
  EXPECT_EQ(line["status"], 404);
  EXPECT_EQ(missing_json.err, "Request returned HTTP 404; it was not redirected or retried\n");
}

TEST(Request, GivesUpAtTheTimeLimit) {
  DevApp app;
  // The 4 s delay is longer than the 1 s --max-time given below.
  app.add_fault({{"action", "delay"}, {"delayMs", 4000}, {"pathContains", "/api/dev/echo"}});
  RunResult slow = app.request({"/api/dev/echo", "--max-time", "1"});
  EXPECT_EQ(slow.status, 1);
  EXPECT_EQ(slow.out, "");
  EXPECT_EQ(slow.err, "The public API didn't respond in time\n");
}

TEST(Request, NeedsASavedAppAndNeverCreatesOne) {
  AppUser user;
  // A fresh user with no saved app: the request fails, and the check below shows it didn't create
  // one.
  RunResult r = user.run({"request", "/api/app11", "--session", "s"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err, "");
  EXPECT_EQ(user.run({"app", "list", "--json"}).out, "{\"apps\":[]}\n");
}

// A gateway that creates one app and then answers every other request with `reply`.
constexpr char kAppId[] = "abcdefghij23";
constexpr char kKey[] = "kpx01.abcdefghijkl.ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopq";

// Only a request line starting exactly with "POST /api/app11/apps " gets a 201 creation reply for
// kAppId and kKey; every other request gets `reply` byte for byte.
test::ScriptedServer::Responder scripted_app(std::string reply) {
  return [reply](const std::string& request) -> test::Reply {
    if (!request.starts_with("POST /api/app11/apps ")) return test::Reply(reply);
    json created = test::loopback_creation_reply(kAppId, kKey);
    created["expiresAt"] = nullptr;
    return test::Reply(test::http_reply(201, created.dump()));
  };
}

TEST(Request, RefusesUnsafeRequestsBeforeSendingAnything) {
  test::ScriptedServer server(scripted_app(test::http_reply(200, "{}")));
  AppUser user;
  ASSERT_EQ(user.run({"app", "new", "--session", "s", "--base-url", server.url()}).status, 0);
  // A folder of its own: a sandboxed run never gets write access to the one holding HOME.
  const auto dir = user.home().root() / "files";
  std::filesystem::create_directory(dir);
  test::write_file(dir / "existing", "keep me");
  std::filesystem::create_directory(dir / "folder");
  // A named pipe, so a body that is not a regular file can be tried.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  // One link points at a real file and one at a path that doesn't exist, to check that output is
  // never written through either.
  std::filesystem::create_symlink(dir / "existing", dir / "link");
  std::filesystem::create_symlink(dir / "made-through-link", dir / "dangling");

  const std::string dev = "/_keplux-dev/host/" + std::string(kAppId) + ".keplux.app/api/x";
  const std::string port = std::to_string(server.port());
  const std::string unsafe =
      "Use a safe /api/... path on the selected app; cross-origin URLs and ambiguous paths are "
      "refused";
  const std::string outside = "Refusing to send the app key outside its validated app API";
  const std::string no_file = "Request bodies must use regular files or @- for stdin";
  // A sandboxed run checks the body file while building the container's grants, so a link and a
  // missing file are refused by the launcher, and a device exposed through a grant (mounted
  // without device access) can't be opened inside: refused all the same, in other words.
  const bool sandboxed = test::test_sandbox_mode() != "off";
  const std::string open_body = "Couldn't safely open the request body file";
  const std::string device_body = sandboxed ? open_body : no_file;
  const std::string link_body = sandboxed ? "Request body files cannot be symbolic links" : open_body;
  const std::string missing_body =
      sandboxed ? "Couldn't resolve an approved sandbox file/folder" : open_body;
  const std::string no_output =
      "Couldn't create a new private output file; existing files are never overwritten";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string message;
  };
  // Status 2 marks arguments rejected by their form (URL shape, encoded traversal, header syntax);
  // status 1 marks requests refused for where they would go or for the files named. Even the
  // server's own port is refused under "localhost", "https" or with a user name.
  const Case cases[] = {
      {{"http://example.com/api/x"}, 1, outside},
      {{"http://127.0.0.1:1" + dev}, 1, outside},
      {{"http://localhost:" + port + dev}, 1, outside},
      {{"https://127.0.0.1:" + port + dev}, 1, outside},
      {{"http://user@127.0.0.1:" + port + dev}, 1, outside},
      {{"http://127.0.0.1:" + port + "/api/x"}, 1, outside},
      {{"HTTP://127.0.0.1:" + port + dev}, 2, unsafe},
      {{"//127.0.0.1/api/x"}, 2, unsafe},
      {{"/api/../x"}, 2, unsafe},
      {{"/api/%2e%2e/x"}, 2, unsafe},
      {{"/api/a%2Fb"}, 2, unsafe},
      {{"/api/a\\b"}, 2, unsafe},
      {{"/api/x#y"}, 2, unsafe},
      {{"/other/x"}, 1, "Authenticated requests must stay under the app's /api/ routes"},
      {{"/api/x", "-H", "X-Note: a\r\nInjected: b"}, 2, "Invalid HTTP header value"},
      {{"/api/x", "-H", "Authorization: Bearer mine"}, 2,
       "Authentication, routing, and transport headers are managed by Keplux; don't pass "
       "credentials"},
      {{"/api/x", "-d", "@" + (dir / "fifo").string()}, 1, no_file},
      {{"/api/x", "-d", "@" + (dir / "folder").string()}, 1, no_file},
      {{"/api/x", "-d", "@/dev/null"}, 1, device_body},
      {{"/api/x", "-d", "@" + (dir / "link").string()}, 1, link_body},
      {{"/api/x", "-d", "@" + (dir / "missing").string()}, 1, missing_body},
      {{"/api/x", "-o", (dir / "existing").string()}, 1, no_output},
      {{"/api/x", "-o", (dir / "dangling").string()}, 1, no_output},
      {{"/api/x", "-o", (dir / "folder").string()}, 1, no_output},
  };
  for (const Case& c : cases) {
    // Every case with more than one argument has exactly three, so c.args[2] exists whenever it is
    // read.
    SCOPED_TRACE(c.args.front() + (c.args.size() > 1 ? " " + c.args[1] + " " + c.args[2] : ""));
    std::vector<std::string> args = {"request"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.insert(args.end(), {"--session", "s"});
    RunResult r = user.run(args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.message + "\n");
  }
  // Only the app creation ever reached the gateway; nothing was written through the links.
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(test::read_file(dir / "existing"), "keep me");
  // The dangling link's target is still absent, so -o didn't create a file through the link.
  EXPECT_FALSE(std::filesystem::exists(dir / "made-through-link"));
}

TEST(Request, OddAnswersAreShownSafely) {
  // 10000 nested empty arrays: valid JSON, but deeper than the credential check walks.
  std::string deep(10000, '[');
  deep += std::string(10000, ']');
  struct Case {
    std::string reply;
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;  // a regular expression
  };
  const Case cases[] = {
      // Not UTF-8: the bytes as they came, or Base64 in JSON mode.
      {test::http_reply(200, "\xff\xfe ok"), {}, 0, "\xff\xfe ok", ""},
      {test::http_reply(200, "\xff\xfe ok", "Content-Type: text/plain\r\n"),
       {"--json"},
       0,
       "{\"bodyBase64\":\"//4gb2s=\",\"headers\":[{\"name\":\"content-length\",\"value\":\"5\"},"
       "{\"name\":\"content-type\",\"value\":\"text/plain\"}],\"ok\":true,\"redacted\":false,"
       "\"status\":200}\n",
       ""},
      // Too deep to walk: hidden whole and kept privately.
      {test::http_reply(200, deep), {}, 0, "\"[redacted: response saved privately]\"",
       std::string(kCaptureNotice) + ".*\n"},
      // A header that could redraw the terminal is never printed.
      {test::http_reply(200, "{}", "X-Odd: a\x1b[2Jb\r\n"), {"-i"}, 1, "",
       "Response headers were not printable\n"},
      // A header carrying the app's own key is hidden, whatever its name.
      {test::http_reply(200, "{}", "X-Trace: " + std::string(kKey) + "\r\n"),
       {"-i"},
       0,
       "HTTP 200\ncontent-length: 2\nx-trace: [redacted]\n\n{}",
       std::string(kCaptureNotice) + ".*\n"},
      // A declared length over the limit is refused before the body is read.
      {"HTTP/1.1 200 OK\r\nContent-Length: 67108865\r\n\r\n{}", {}, 1, "",
       "The response body exceeds 64 MiB\n"},
  };
  // A fresh server and user per case, since each case scripts a different reply.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    test::ScriptedServer server(scripted_app(c.reply));
    AppUser user;
    ASSERT_EQ(user.run({"app", "new", "--session", "s", "--base-url", server.url()}).status, 0);
    std::vector<std::string> args = {"request", "/api/x", "--session", "s"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = user.run(args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    // MatchesRegex must match the whole string, so an empty pattern requires standard error to be
    // empty.
    EXPECT_THAT(r.err, MatchesRegex(c.err));
  }
}

}  // namespace
}  // namespace keplux
