// End-to-end: `keplux app publish` against the development gateway (with its fault injection)
// and against scripted gateways whose upload replies the real one never gives.
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/app_harness.h"
#include "support/background_program.h"
#include "support/scripted_server.h"
#include "support/stored_apps.h"
#include "support/zip_builder.h"

namespace keplux {
namespace {

using test::AppUser;
using test::DevGateway;
using test::random_bytes;
using test::RunResult;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

void write(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  test::write_file(path, bytes, 0644);
}

// A small site in the user's scratch tree; `big` adds an incompressible file so that the bundle
// spans several 4 MiB chunks.
std::filesystem::path make_site(const AppUser& user, const std::string& index, size_t big = 0) {
  // Each call writes the same fixed paths under the user's root, so a second call for the same
  // user overwrites the first site rather than making another.
  auto site = user.home().root() / "site";
  write(site / "index.html", index);
  write(site / "css/site.css", "body { margin: 0 }\n");
  // This file is written so the bundle can be seen to leave it out: the first test expects a file
  // count of 2, which is index.html and css/site.css only.
  write(site / ".git/HEAD", "ref: refs/heads/main\n");
  if (big > 0) write(site / "media/blob.bin", random_bytes(big, 7));
  return site;
}

// GET on the development gateway, without any key, through curl.
std::string public_page(const DevGateway& gateway, const std::string& app_id) {
  // The gateway URL ends with a slash, so the path is appended without one; PATH is cut down to
  // the system folders so curl runs with a minimal environment.
  RunResult r = test::run_program(
      "/usr/bin/curl", {"-sS", gateway.url() + "_keplux-dev/host/" + app_id + ".keplux.app/"},
      {"PATH=/usr/bin:/bin"});
  // EXPECT rather than ASSERT, because gtest's fatal assertions return early and so only work in
  // functions returning void; this one returns the page.
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

// Posts a fault rule to the gateway.
void add_fault(const DevGateway& gateway, const nlohmann::json& rule) {
  // The -f flag makes curl exit non-zero on an HTTP error status, so a rule the gateway rejects
  // fails the check below instead of passing silently.
  RunResult r = test::run_program(
      "/usr/bin/curl", {"-sS", "-f", "-X", "POST", "-H", "Content-Type: application/json",
                        "--data-binary", rule.dump(), gateway.url() + "_keplux-dev/faults"},
      {"PATH=/usr/bin:/bin"});
  // A fatal assertion here leaves only add_fault; the calling test then goes on with the fault
  // missing.
  ASSERT_EQ(r.status, 0) << r.err << r.out;
}

// Looks only at the direct entries of `dir`, not its subfolders. The error_code overload means a
// folder that doesn't exist yields an empty list instead of throwing, which the "nothing left
// behind" checks rely on.
std::vector<std::filesystem::path> files_named(const std::filesystem::path& dir,
                                               const std::string& prefix) {
  std::vector<std::filesystem::path> found;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    if (e.path().filename().string().starts_with(prefix)) found.push_back(e.path());
  }
  return found;
}

std::string app_id_of(const std::string& json_line) {
  // at() throws when appId is absent, and gtest reports the uncaught exception as a failure of the
  // running test.
  return nlohmann::json::parse(json_line).at("appId").get<std::string>();
}

TEST(Publish, AFolderWithANewAppThenAgainThenAZip) {
  DevGateway gateway;
  AppUser user;
  const std::string index = "<!doctype html><h1>Dinner poll</h1>\n";
  auto site = make_site(user, index);
  // Options shared by every run in this test: the development gateway and one named session, so
  // later runs see the app the first run selected.
  std::vector<std::string> common = {"--base-url", gateway.url(), "--session", "dinner"};

  auto args = std::vector<std::string>{"app", "publish", site.string()};
  args.insert(args.end(), common.begin(), common.end());
  RunResult first = user.run(args);
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.err, "");
  // The app ID is twelve characters from the lowercase Base32 alphabet (a-z, 2-7); the expiry line
  // allows only digits, T, Z, colons and dashes.
  EXPECT_THAT(first.out, MatchesRegex("Published\\.\n\nhttps://[a-z2-7]{12}\\.keplux\\.app/\n\n"
                                      "Online until: [0-9TZ:-]+\n"));
  std::string id = first.out.substr(std::string("Published.\n\nhttps://").size(), 12);
  EXPECT_EQ(public_page(gateway, id), index);

  // The same folder again goes to the same (now selected) app.
  args.push_back("--json");
  // Same folder, same session, now with --json appended: the expected appId is the one from the
  // first run.
  RunResult again = user.run(args);
  ASSERT_EQ(again.status, 0) << again.err;
  auto result = nlohmann::json::parse(again.out);
  EXPECT_EQ(result["appId"], id);
  // Two files, index.html and css/site.css: the .git/HEAD written by make_site is not counted.
  EXPECT_EQ(result["files"], 2);
  EXPECT_EQ(result["published"], true);
  EXPECT_EQ(result["verified"], true);
  // nlohmann::json keeps object keys sorted and dump() with no indent is compact, so this requires
  // a single compact line with sorted keys and one trailing newline.
  EXPECT_EQ(again.out, result.dump() + "\n");

  // A ZIP replaces the site.
  auto zip = user.home().root() / "site.zip";
  write(zip, test::build_zip({{"index.html", "<p>from a zip</p>"}, {"a/b.txt", "b"}}));
  // Position 2 is the publish source (after "app" and "publish"), so the same arguments, --json
  // included, now name the ZIP.
  args[2] = zip.string();
  RunResult zipped = user.run(args);
  ASSERT_EQ(zipped.status, 0) << zipped.err;
  EXPECT_EQ(public_page(gateway, id), "<p>from a zip</p>");
  // After a successful publish, neither the temporary bundle nor the upload checkpoint stays in
  // the data folder.
  EXPECT_TRUE(files_named(user.data_dir(), "publish-bundle-").empty());
  EXPECT_TRUE(files_named(user.data_dir(), "publish-upload-").empty());
}

TEST(Publish, BadFoldersAreRefusedBeforeAnyAppIsCreated) {
  DevGateway gateway;
  AppUser user;
  auto site = make_site(user, "<h1>x</h1>");
  // A .env file is added to an otherwise valid site, and that alone must cause the refusal.
  write(site / ".env", "SECRET=1\n");
  RunResult r = user.run({"app", "publish", site.string(), "--base-url", gateway.url(),
                          "--session", "s"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "That folder includes private-looking files. Choose a public/build folder instead\n");
  EXPECT_EQ(r.out, "");
  // The refusal comes before any request: the saved app list is still empty.
  EXPECT_EQ(user.run({"app", "list", "--json"}).out, "{\"apps\":[]}\n");
  EXPECT_TRUE(files_named(user.data_dir(), "publish-bundle-").empty());
}

// Shared setup for the chunked-upload tests: a fault-enabled gateway, a site large enough to take
// several chunks, an app created beforehand, and the publish arguments with --chunks and --json.
struct ChunkedRun {
  DevGateway gateway{{"--enable-faults"}};
  AppUser user;
  std::filesystem::path site;
  std::vector<std::string> args;
  std::string id;

  ChunkedRun() {
    // 9 << 20 is 9437184 bytes of random data, which doesn't shrink when packed, so the bundle is
    // larger than two 4 MiB chunks.
    site = make_site(user, "<h1>big</h1>", 9 << 20);
    // Create the app first so that the faults hit only the upload.
    RunResult created = user.run({"app", "new", "--json", "--base-url", gateway.url(),
                                  "--session", "s"});
    EXPECT_EQ(created.status, 0) << created.err;
    // Kept so the tests can check that a resumed publish lands on this same app rather than on a
    // new one.
    id = app_id_of(created.out);
    args = {"app", "publish", site.string(), "--chunks", "--json", "--base-url", gateway.url(),
            "--session", "s"};
  }
  std::vector<std::filesystem::path> checkpoints() const {
    // Upload checkpoints are the data-folder files whose names begin with publish-upload-.
    return files_named(user.data_dir(), "publish-upload-");
  }
};

TEST(Publish, ADroppedChunkResumesFromTheGatewaysOffset) {
  ChunkedRun run;
  // The gateway cuts the connection once 1500000 bytes of a PATCH to an upload path have arrived,
  // which falls inside the first 4 MiB chunk.
  add_fault(run.gateway, {{"action", "drop"}, {"afterBytes", 1500000}, {"method", "PATCH"},
                          {"pathContains", "/hosting/uploads/"}});
  RunResult failed = run.user.run(run.args);
  EXPECT_EQ(failed.status, 1);
  // The cut reaches the client either as a broken connection or as the gateway's reply about
  // the bytes it kept, depending on timing; both stop the upload.
  EXPECT_THAT(failed.err,
              ::testing::AnyOf("Couldn't complete the public API request\n",
                               "The chunk wasn't confirmed at the expected offset; the app was kept "
                               "and no completion was attempted\n"));
  auto saved = run.checkpoints();
  // A failed upload leaves exactly one checkpoint, which is what the rerun below resumes from.
  ASSERT_EQ(saved.size(), 1u);
  // The session URL is read now, because a successful resume deletes the checkpoint.
  std::string upload_url = nlohmann::json::parse(test::read_file(saved[0]))["uploadUrl"];

  RunResult resumed = run.user.run(run.args);
  ASSERT_EQ(resumed.status, 0) << resumed.err;
  // Same arguments, same app: the rerun finishes on the app created in setup.
  EXPECT_EQ(app_id_of(resumed.out), run.id);
  EXPECT_EQ(public_page(run.gateway, run.id), "<h1>big</h1>");
  EXPECT_TRUE(run.checkpoints().empty());

  // The saved session itself was completed: the rerun resumed it rather than starting over.
  auto apps = nlohmann::json::parse(test::read_file(run.user.data_dir() / "apps.json"));
  // The stored management key of the single app, needed to query the session as its owner.
  std::string key = apps["apps"].begin().value()["managementKey"];
  // The session is queried with the app's key; the reply saying it is already completed shows the
  // rerun finished the saved session rather than opening a new one.
  RunResult state = test::run_program(
      "/usr/bin/curl", {"-sS", "-H", "Authorization: Bearer " + key, upload_url},
      {"PATH=/usr/bin:/bin"});
  EXPECT_THAT(state.out, HasSubstr("already completed"));
}

TEST(Publish, AKilledClientResumesOnTheNextRun) {
  ChunkedRun run;
  // The second chunk hangs long enough for the client to be killed while it waits.
  add_fault(run.gateway, {{"action", "delay"}, {"delayMs", 20000}, {"method", "PATCH"},
                          {"pathContains", "/hosting/uploads/"}});
  // The 20 s delay outlasts the 8 s limit, so the run is ended while a PATCH is still waiting.
  RunResult killed = test::run_keplux(run.args, run.user.env(), {.timeout = std::chrono::seconds(8)});
  EXPECT_TRUE(killed.timed_out);
  // The checkpoint already exists while a chunk is in flight, so ending the process still leaves
  // it.
  EXPECT_EQ(run.checkpoints().size(), 1u);
  RunResult resumed = run.user.run(run.args);
  ASSERT_EQ(resumed.status, 0) << resumed.err;
  EXPECT_EQ(public_page(run.gateway, run.id), "<h1>big</h1>");
  EXPECT_TRUE(run.checkpoints().empty());
}

// Ctrl-C while a chunk is on its way: the upload stays resumable from its checkpoint, and the
// private copy of the site (as large as the site) does not stay behind.
TEST(Publish, AnInterruptedUploadLeavesItsCheckpointButNotItsBundle) {
  ChunkedRun run;
  add_fault(run.gateway, {{"action", "delay"}, {"delayMs", 20000}, {"method", "PATCH"},
                          {"pathContains", "/hosting/uploads/"}});
  // Runs the publish in the background so the test can watch the data folder and send a signal
  // while the upload is in progress.
  test::BackgroundProgram publish(KEPLUX_BINARY, run.args, run.user.env());
  // Polls every 20 ms until a checkpoint appears, the program exits, or 30 s pass; the assertion
  // after the loop tells these outcomes apart.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (run.checkpoints().empty() && publish.running() &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // On failure, the program's standard error is printed to show why no checkpoint appeared.
  ASSERT_EQ(run.checkpoints().size(), 1u) << publish.err();
  // While the delayed chunk waits, the bundle copy is still on disk; this makes the check after
  // the signal meaningful.
  EXPECT_EQ(files_named(run.user.data_dir(), "publish-bundle-").size(), 1u);
  // SIGINT is the signal Ctrl-C sends from a terminal.
  publish.signal(SIGINT);
  RunResult ended = publish.wait();
  // Exit status 128 + signal number (130 for SIGINT) is the shell convention for ending on a
  // signal.
  EXPECT_EQ(ended.status, 128 + SIGINT) << ended.err;
  EXPECT_TRUE(files_named(run.user.data_dir(), "publish-bundle-").empty());
  EXPECT_EQ(run.checkpoints().size(), 1u);
}

TEST(Publish, AWrongOffsetStopsBeforeCompletionAndAGoneSessionStartsAgain) {
  ChunkedRun run;
  // The gateway reports an offset one byte off from the true one after a chunk, which must stop
  // the upload before completion.
  add_fault(run.gateway, {{"action", "wrongOffset"}, {"offsetDelta", 1}, {"method", "PATCH"},
                          {"pathContains", "/hosting/uploads/"}});
  RunResult wrong = run.user.run(run.args);
  EXPECT_EQ(wrong.status, 1);
  EXPECT_EQ(wrong.err,
            "The chunk wasn't confirmed at the expected offset; the app was kept and no completion "
            "was attempted\n");
  auto saved = run.checkpoints();
  ASSERT_EQ(saved.size(), 1u);
  // The saved session's ID, used below to aim the 410 fault at that session's status request
  // alone.
  std::string old_id = nlohmann::json::parse(test::read_file(saved[0]))["uploadId"];

  // The saved session has ended on the platform's side: a new one is created.
  add_fault(run.gateway, {{"action", "status"}, {"status", 410}, {"method", "GET"},
                          {"pathContains", "/hosting/uploads/" + old_id}});
  RunResult fresh = run.user.run(run.args);
  ASSERT_EQ(fresh.status, 0) << fresh.err;
  EXPECT_EQ(public_page(run.gateway, run.id), "<h1>big</h1>");
  // The fresh session completes and its checkpoint is removed like any other.
  EXPECT_TRUE(run.checkpoints().empty());
}

// On a terminal, packing and uploading draw a progress line on standard error and erase it;
// --json output and output to a pipe never carry one.
TEST(Publish, ShowsProgressOnlyOnATerminal) {
  DevGateway gateway;
  AppUser user;
  // 3 << 20 is 3 MiB, enough for both the packing and the uploading stages to draw progress.
  auto site = make_site(user, "<h1>progress</h1>", 3 << 20);
  std::vector<std::string> args = {"app", "publish", site.string(), "--base-url",
                                   gateway.url(), "--session", "s"};
  auto json_args = args;
  json_args.push_back("--json");
  // The captured terminal output holds what both streams wrote, so progress drawn on standard
  // error shows up in `out` here.
  auto runs = user.run_in_terminal({args, json_args});
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].status, 0) << runs[0].out;
  // "\x1b[K" is the ANSI erase-to-end-of-line sequence; each progress line starts with it so a
  // shorter line fully replaces a longer one.
  EXPECT_THAT(runs[0].out, HasSubstr("\x1b[KPacking  "));
  EXPECT_THAT(runs[0].out, HasSubstr("\x1b[KUploading  "));
  EXPECT_THAT(runs[0].out, HasSubstr("100%"));
  EXPECT_THAT(runs[0].out, HasSubstr("\x1b[KPublished.\n"));
  EXPECT_EQ(runs[1].status, 0) << runs[1].out;
  // In JSON mode no escape sequence of any kind reaches the terminal.
  EXPECT_THAT(runs[1].out, Not(HasSubstr("\x1b[")));

  RunResult piped = user.run(args);
  EXPECT_EQ(piped.status, 0);
  EXPECT_EQ(piped.err, "");
  // With pipes, standard error stays empty and standard output contains no escape byte at all.
  EXPECT_EQ(piped.out.find('\x1b'), std::string::npos);
}

// --- Scripted gateways: replies the development gateway never gives. ---

constexpr char kKey[] = "kpx01.abcdefghij23.0123456789012345678901234567890123456789abc";
// Has the same 12-character shape that the first test's regex matches for app IDs.
constexpr char kAppId[] = "abcdefghij23";
// 32 hex characters; the "short upload ID" case below swaps it for four.
constexpr char kUploadId[] = "0123456789abcdef0123456789abcdef";

// A gateway on loopback that creates one app and describes it as `state`; every other request
// is answered by `hosting` (given the method, the path and the gateway's own URL).
class ScriptedGateway {
 public:
  using Hosting = std::function<std::string(const std::string& method, const std::string& path,
                                            const std::string& self, const std::string& request)>;
  // The handler splits the request line at its first two spaces: for "GET /x HTTP/1.1", method is
  // "GET", start is 4 and path is "/x". App creation always answers with an active app; only the
  // status read at control_path() reports `state`.
  ScriptedGateway(std::string state, Hosting hosting)
      : server_([this, state = std::move(state), hosting = std::move(hosting)](
                    const std::string& request) -> test::Reply {
          std::string method = request.substr(0, request.find(' '));
          size_t start = method.size() + 1;
          std::string path = request.substr(start, request.find(' ', start) - start);
          // The server's own base URL, ending in a slash, passed on so scripted replies can point
          // back at this server.
          std::string self = server_.url();
          if (method == "POST" && path == "/api/app11/apps") {
            return test::http_reply(201, app("active").dump());
          }
          if (method == "GET" && path == control_path()) {
            return test::http_reply(200, app(state).dump());
          }
          return hosting(method, path, self, request);
        }) {}

  std::string url() const { return server_.url(); }
  std::vector<std::string> requests() const { return server_.requests(); }
  // The development-gateway form of the app's API root, which the client calls to read the app's
  // state.
  static std::string control_path() {
    return std::string("/_keplux-dev/host/") + kAppId + ".keplux.app/api/app11";
  }

 private:
  // Starts from the standard loopback creation reply for kAppId and kKey, with no expiry and the
  // given state.
  static nlohmann::json app(const std::string& state) {
    nlohmann::json reply = test::loopback_creation_reply(kAppId, kKey);
    reply["expiresAt"] = nullptr;
    reply["state"] = state;
    return reply;
  }
  test::ScriptedServer server_;
};

TEST(Publish, AnExpiredAppIsRefusedBeforeAnythingIsSent) {
  AppUser user;
  auto site = make_site(user, "<h1>x</h1>");
  // Any hosting request would get a 500, but the loop below checks that none was made: the state
  // alone must stop the publish.
  ScriptedGateway gateway("expired", [](auto&&...) { return test::http_reply(500, "no"); });
  RunResult r = user.run({"app", "publish", site.string(), "--base-url", gateway.url(),
                          "--session", "s"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "This app isn't active. Inspect/renew it; a replacement was not created\n");
  for (const auto& request : gateway.requests()) EXPECT_THAT(request, Not(HasSubstr("/hosting")));
}

TEST(Publish, UploadSessionsAreCheckedBeforeTheKeyIsSentToThem) {
  // A second server that accepts anything with 204; a correct run must never contact it.
  test::ScriptedServer elsewhere(test::http_reply(204, ""));
  const std::string refused = "Refusing to send the app key to an unexpected upload URL";
  // Base path for upload sessions on this app; it ends with a slash so an upload ID can be
  // appended.
  const std::string hosting = ScriptedGateway::control_path() + "/hosting/uploads/";
  using Change = std::function<void(nlohmann::json& session, const std::string& self)>;
  // Each Change edits the session reply after the gateway has filled it in; upload_url sets
  // uploadUrl from the gateway's own URL, set replaces one member, drop removes it.
  auto upload_url = [](std::function<std::string(const std::string&)> url) -> Change {
    return [url](nlohmann::json& session, const std::string& self) { session["uploadUrl"] = url(self); };
  };
  auto set = [](const char* member, nlohmann::json value) -> Change {
    return [=](nlohmann::json& session, auto&) { session[member] = value; };
  };
  auto drop = [](const char* member) -> Change {
    return [=](nlohmann::json& session, auto&) { session.erase(member); };
  };
  // The leading slash is removed because the gateway URL already ends with one, so self +
  // chunk_path gives a well-formed URL.
  const std::string chunk_path = hosting.substr(1) + kUploadId;
  struct Case {
    std::string what;
    Change change;
    std::string message;
  } cases[] = {
      {"another host", upload_url([&](auto&) { return elsewhere.url(chunk_path); }), refused},
      {"user info", upload_url([&](const std::string& self) {
         return "http://user:pw@" + self.substr(7) + chunk_path; }), refused},
      {"query", upload_url([&](const std::string& self) { return self + chunk_path + "?a=1"; }), refused},
      {"empty query", upload_url([&](const std::string& self) { return self + chunk_path + "?"; }), refused},
      {"fragment", upload_url([&](const std::string& self) { return self + chunk_path + "#"; }), refused},
      {"another upload", upload_url([&](const std::string& self) {
         // Same host and path, but with an upload ID other than the one the session announced.
         return self + hosting.substr(1) + "ffffffffffffffffffffffffffffffff"; }), refused},
      {"not a URL", upload_url([](auto&) { return "::"; }), "Invalid upload session URL"},
      {"no upload URL", drop("uploadUrl"), "Missing upload URL"},
      {"no completion URL", drop("completeUrl"), "Missing completion URL"},
      {"completion elsewhere", [&](nlohmann::json& session, auto&) {
         session["completeUrl"] = elsewhere.url(chunk_path + "/complete"); }, refused},
      {"short upload ID", set("uploadId", "0123"), "Invalid upload session ID"},
      {"no upload ID", drop("uploadId"), "Invalid upload session ID"},
      {"not an object", [](nlohmann::json& session, auto&) { session = nlohmann::json::array(); },
       "Invalid upload session ID"},
      {"zero chunk limit", set("maxChunkBytes", 0), "Invalid upload chunk limit"},
      {"negative chunk limit", set("maxChunkBytes", -4), "Invalid upload chunk limit"},
      {"text chunk limit", set("maxChunkBytes", "4194304"), "Invalid upload chunk limit"},
      {"offset past the end", set("offset", 1u << 30), "The upload has an invalid byte offset"},
      {"fractional offset", set("offset", 0.5), "The upload has an invalid byte offset"},
      {"other size", [](nlohmann::json& session, auto&) {
         // Announces one byte more than the client sent, so the session no longer describes this
         // bundle.
         session["totalBytes"] = session["totalBytes"].get<std::uint64_t>() + 1; },
       "The upload session doesn't match this bundle"},
      {"other bundle", set("expectedSha256", std::string(64, '0')),
       "The upload session doesn't match this bundle"},
  };
  // Each case gets a fresh user and gateway, so a checkpoint or app left by one case can't affect
  // the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    AppUser user;
    auto site = make_site(user, "<h1>x</h1>");
    ScriptedGateway gateway("active", [&](const std::string& method, const std::string& path,
                                          const std::string& self, const std::string& request) {
      // The session-creation POST is answered with a well-formed session that echoes the size and
      // hash from the client's request body, which begins after the blank line ("\r\n\r\n", hence
      // + 4).
      if (method == "POST" && path.ends_with("/hosting/uploads")) {
        nlohmann::json session = {{"uploadId", kUploadId},
                                  {"uploadUrl", self + chunk_path},
                                  {"completeUrl", self + chunk_path + "/complete"},
                                  {"maxChunkBytes", 4194304},
                                  {"offset", 0},
                                  {"totalBytes", 0},
                                  {"expectedSha256", ""}};
        // Echo the bundle the client announced, as the platform does.
        auto body = nlohmann::json::parse(request.substr(request.find("\r\n\r\n") + 4));
        session["totalBytes"] = body["totalBytes"];
        session["expectedSha256"] = body["sha256"];
        // The case's change is applied last, so exactly one detail differs from a valid session.
        c.change(session, self);
        return test::http_reply(201, session.dump());
      }
      // Any chunk or completion request fails with a 500, so a client that went past the session
      // check would get a different error than the expected one.
      return test::http_reply(500, "unexpected");
    });
    RunResult r = user.run({"app", "publish", site.string(), "--chunks", "--base-url",
                            gateway.url(), "--session", "s"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.message + "\n");
    auto requests = gateway.requests();
    ASSERT_FALSE(requests.empty());
    // The last request the gateway saw is the session-creation POST (the hosting path without its
    // trailing slash): nothing was sent to the session.
    EXPECT_THAT(requests.back(), HasSubstr("POST " + hosting.substr(0, hosting.size() - 1)));
    EXPECT_TRUE(elsewhere.all_received().empty());
    // A rejected session leaves no checkpoint to resume later.
    EXPECT_TRUE(files_named(user.data_dir(), "publish-upload-").empty());
  }
}

// Each reply to the non-chunked publish differs from a confirmation in one way: no selector, a
// different app ID, or inactive.
TEST(Publish, CompletionRepliesMustConfirmThisApp) {
  struct Case {
    std::string what;
    nlohmann::json reply;
  } cases[] = {
      {"no selector", {{"app", {{"appId", kAppId}}}, {"drovane", {{"active", true}}}}},
      {"another app", {{"app", {{"appId", "zzzzzzzzzzzz"}}},
                       {"drovane", {{"active", true}, {"selector", std::string(64, 'a')}}}}},
      {"inactive", {{"app", {{"appId", kAppId}}},
                    {"drovane", {{"active", false}, {"selector", std::string(64, 'a')}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    AppUser user;
    auto site = make_site(user, "<h1>x</h1>");
    ScriptedGateway gateway("active", [&](const std::string& method, const std::string& path,
                                          auto&, auto&) {
      // Only the publish POST, whose path ends in /hosting, gets the case's reply; anything else
      // is a 500.
      if (method == "POST" && path.ends_with("/hosting")) return test::http_reply(200, c.reply.dump());
      return test::http_reply(500, "unexpected");
    });
    RunResult r = user.run({"app", "publish", site.string(), "--base-url", gateway.url(),
                            "--session", "s"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Publication wasn't confirmed for this app; inspect its link before retrying\n");
  }
}

}  // namespace
}  // namespace keplux
