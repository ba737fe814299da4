// HTTP-level tests of publishing: single-request hosting, the public site, and resumable
// upload sessions (including one that continues across a gateway restart).
#include <gtest/gtest.h>

#include <functional>

#include "platform/sha256.h"
#include "support/gateway_harness.h"
#include "support/zip_builder.h"

namespace keplux::devgw {
namespace {

using nlohmann::json;
using test::GatewayHarness;
using test::TestApp;

std::string site_zip() {
  return test::build_zip({{"index.html", "<h1>home</h1>"},
                             {"docs/index.html", "<h1>docs</h1>"},
                             {"style.css", "body{}"},
                             {"data/big.bin", std::string(20000, 'z')}});
}

httplib::Result publish(GatewayHarness& h, const TestApp& app, const std::string& zip) {
  return h.client()->Post(app.control + "/hosting", app.auth(), zip, "application/zip");
}

TEST(Hosting, SingleRequestPublishesAndTheSiteServesIt) {
  GatewayHarness h;
  TestApp app = h.create_app();
  EXPECT_EQ(h.client()->Get(app.site)->status, 404);  // nothing published yet
  std::string zip = site_zip();
  auto r = publish(h, app, zip);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  json b = json::parse(r->body);
  EXPECT_EQ(b["app"]["appId"], app.id);
  EXPECT_EQ(b["drovane"]["active"], true);
  EXPECT_EQ(b["drovane"]["selector"], sha256_hex(zip));
  EXPECT_EQ(b["drovane"]["files"], 4);

  struct Case {
    std::string path;
    int status;
    std::string body;
    std::string type;
  };
  const std::vector<Case> cases = {
      {app.site + "?keplux_verify=0123abcd", 200, "<h1>home</h1>", "text/html; charset=utf-8"},
      {app.site + "index.html", 200, "<h1>home</h1>", "text/html; charset=utf-8"},
      {app.site + "docs/", 200, "<h1>docs</h1>", "text/html; charset=utf-8"},
      {app.site + "style.css", 200, "body{}", "text/css; charset=utf-8"},
      {app.site + "data/big.bin", 200, std::string(20000, 'z'), "application/octet-stream"},
      {app.site + "st%79le.css", 200, "body{}", "text/css; charset=utf-8"},
      {app.site + "missing.html", 404, "Not found.\n", "text/plain; charset=utf-8"},
      {app.site + "docs/../index.html", 404, "Not found.\n", "text/plain; charset=utf-8"},
      {app.site + "%ff", 400, "Invalid request path.\n", "text/plain; charset=utf-8"},
      {app.site + "ws", 404, "Not found.\n", "text/plain; charset=utf-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto g = h.client()->Get(c.path);
    ASSERT_TRUE(g);
    EXPECT_EQ(g->status, c.status);
    EXPECT_EQ(g->body, c.body);
    EXPECT_EQ(g->get_header_value("Content-Type"), c.type);
  }
  auto folder = h.client()->Get(app.site + "docs?x=1");
  EXPECT_EQ(folder->status, 301);
  EXPECT_EQ(folder->get_header_value("Location"), app.site + "docs/?x=1");
  auto bare = h.client()->Get(app.site.substr(0, app.site.size() - 1));
  EXPECT_EQ(bare->status, 301);
  auto head = h.client()->Head(app.site);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->get_header_value("Content-Length"), "13");
  EXPECT_EQ(h.client()->Post(app.site, "x", "text/plain")->status, 405);

  // A new publication replaces the old one.
  auto second = publish(h, app, test::build_zip({{"index.html", "v2"}}));
  ASSERT_EQ(second->status, 200);
  EXPECT_EQ(h.client()->Get(app.site)->body, "v2");
  EXPECT_EQ(h.client()->Get(app.site + "style.css")->status, 404);
}

TEST(Hosting, SingleRequestRefusals) {
  GatewayHarness h;
  TestApp app = h.create_app();
  std::string zip = site_zip();
  struct Case {
    const char* label;
    httplib::Headers headers;
    std::string body;
    std::string type;
    int status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"no key", {}, zip, "application/zip", 401, ""},
      {"not a zip type", app.auth(), zip, "application/octet-stream", 415, ""},
      {"not a zip", app.auth(), "hello", "application/zip", 422,
       "That file isn't a supported ZIP archive"},
      {"no index", app.auth(), test::build_zip({{"a.html", "x"}}), "application/zip", 422,
       "Put index.html at the root of the ZIP you publish"},
      {"credential", app.auth(),
       test::build_zip({{"index.html", "x"}, {"k.txt", "-----BEGIN PRIVATE KEY-----"}}),
       "application/zip", 422,
       "A publication file appears to contain a private credential; nothing was uploaded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto r = h.client()->Post(app.control + "/hosting", c.headers, c.body, c.type);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << r->body;
    if (!c.message.empty()) {
      EXPECT_EQ(json::parse(r->body)["message"], c.message);
    }
  }
  // Nothing of the refused bundles went live.
  EXPECT_EQ(h.client()->Get(app.site)->status, 404);

  // A declared length over 90 MiB is refused before any of it is read.
  test::RawConnection raw(h.port());
  raw.send("POST " + app.control + "/hosting HTTP/1.1\r\nHost: " + h.host() + "\r\nAuthorization: Bearer " +
           app.key + "\r\nContent-Type: application/zip\r\nContent-Length: 94371841\r\n\r\n");
  std::string reply = raw.read_all(std::chrono::seconds(5));
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 413")) << reply;
}

TEST(Hosting, ExpiredAppCannotPublish) {
  GatewayHarness h;
  TestApp app = h.create_app("1h");
  h.now += 7200;
  auto r = publish(h, app, site_zip());
  EXPECT_EQ(r->status, 409);
  EXPECT_EQ(json::parse(r->body)["error"], "app_not_active");
}

struct Session {
  std::string id;
  std::string upload_path;    // path part of uploadUrl
  std::string complete_path;  // path part of completeUrl
  json body;
};

Session create_session(GatewayHarness& h, const TestApp& app, const std::string& bytes) {
  auto r = h.client()->Post(app.control + "/hosting/uploads", app.auth(),
                            json{{"sha256", sha256_hex(bytes)}, {"totalBytes", bytes.size()}}.dump(),
                            "application/json");
  Session s;
  if (!r || r->status != 201) {
    ADD_FAILURE() << "session creation failed";
    return s;
  }
  s.body = json::parse(r->body);
  s.id = s.body["uploadId"];
  std::string origin = "http://127.0.0.1:" + std::to_string(h.port());
  std::string upload = s.body["uploadUrl"];
  std::string complete = s.body["completeUrl"];
  EXPECT_TRUE(upload.starts_with(origin)) << upload;
  s.upload_path = upload.substr(origin.size());
  s.complete_path = complete.substr(origin.size());
  return s;
}

httplib::Result send_chunk(GatewayHarness& h, const TestApp& app, const Session& s, size_t offset,
                           const std::string& chunk) {
  httplib::Headers headers = app.auth();
  headers.emplace("Upload-Offset", std::to_string(offset));
  return h.client()->Patch(s.upload_path, headers, chunk, "application/octet-stream");
}

TEST(Uploads, SessionReceivesChunksInOrderAndCompletes) {
  GatewayHarness h;
  TestApp app = h.create_app();
  std::string zip = site_zip();
  Session s = create_session(h, app, zip);
  EXPECT_EQ(s.upload_path, app.control + "/hosting/uploads/" + s.id);
  EXPECT_EQ(s.complete_path, s.upload_path + "/complete");
  EXPECT_EQ(s.body["offset"], 0);
  EXPECT_EQ(s.body["totalBytes"], zip.size());
  EXPECT_EQ(s.body["expectedSha256"], sha256_hex(zip));
  EXPECT_EQ(s.body["maxChunkBytes"], 4194304);

  // Completing early is refused; so is a chunk at the wrong offset.
  EXPECT_EQ(h.client()->Post(s.complete_path, app.auth(), "", "")->status, 409);
  size_t half = zip.size() / 2;
  auto first = send_chunk(h, app, s, 0, zip.substr(0, half));
  ASSERT_EQ(first->status, 204) << first->body;
  EXPECT_EQ(first->get_header_value("Upload-Offset"), std::to_string(half));
  auto wrong = send_chunk(h, app, s, 0, zip.substr(0, half));
  EXPECT_EQ(wrong->status, 409);
  EXPECT_EQ(wrong->get_header_value("Upload-Offset"), std::to_string(half));
  auto beyond = send_chunk(h, app, s, half, zip.substr(half) + "extra");
  EXPECT_EQ(beyond->status, 413);

  auto state = h.client()->Get(s.upload_path, app.auth());
  ASSERT_EQ(state->status, 200);
  EXPECT_EQ(json::parse(state->body)["offset"], half);
  EXPECT_EQ(h.client()->Get(s.upload_path)->status, 401);

  ASSERT_EQ(send_chunk(h, app, s, half, zip.substr(half))->status, 204);
  auto done = h.client()->Post(s.complete_path, app.auth(), "", "");
  ASSERT_EQ(done->status, 200) << done->body;
  json b = json::parse(done->body);
  EXPECT_EQ(b["app"]["appId"], app.id);
  EXPECT_EQ(b["drovane"]["active"], true);
  EXPECT_EQ(b["drovane"]["selector"], sha256_hex(zip));
  EXPECT_EQ(h.client()->Get(app.site)->body, "<h1>home</h1>");
  // A completed session is gone for good.
  EXPECT_EQ(h.client()->Get(s.upload_path, app.auth())->status, 410);
}

TEST(Uploads, SessionRequestsAreChecked) {
  GatewayHarness h;
  TestApp app = h.create_app();
  TestApp other = h.create_app();
  std::string zip = site_zip();
  struct Case {
    const char* label;
    json body;
    int status;
  };
  const std::vector<Case> cases = {
      {"short digest", {{"sha256", "abc"}, {"totalBytes", 10}}, 400},
      {"zero bytes", {{"sha256", std::string(64, 'a')}, {"totalBytes", 0}}, 400},
      {"over 512 MiB", {{"sha256", std::string(64, 'a')}, {"totalBytes", 536870913}}, 400},
      {"bytes as text", {{"sha256", std::string(64, 'a')}, {"totalBytes", "10"}}, 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto r = h.client()->Post(app.control + "/hosting/uploads", app.auth(), c.body.dump(),
                              "application/json");
    EXPECT_EQ(r->status, c.status) << r->body;
  }
  Session s = create_session(h, app, zip);
  // Another app's key, or another app's path, doesn't reach the session.
  EXPECT_EQ(h.client()->Get(s.upload_path, other.auth())->status, 401);
  std::string foreign = other.control + "/hosting/uploads/" + s.id;
  EXPECT_EQ(h.client()->Get(foreign, other.auth())->status, 404);
  EXPECT_EQ(h.client()->Get(app.control + "/hosting/uploads/" + std::string(32, '0'), app.auth())->status, 404);

  httplib::Headers no_offset = app.auth();
  EXPECT_EQ(h.client()->Patch(s.upload_path, no_offset, "x", "application/octet-stream")->status, 400);
  httplib::Headers offset = app.auth();
  offset.emplace("Upload-Offset", "0");
  EXPECT_EQ(h.client()->Patch(s.upload_path, offset, "x", "text/plain")->status, 415);
}

TEST(Uploads, WrongBytesAreRefusedAtCompletion) {
  GatewayHarness h;
  TestApp app = h.create_app();
  std::string zip = site_zip();
  Session s = create_session(h, app, zip);
  std::string tampered = zip;
  tampered[tampered.size() / 2] ^= 1;
  ASSERT_EQ(send_chunk(h, app, s, 0, tampered)->status, 204);
  auto r = h.client()->Post(s.complete_path, app.auth(), "", "");
  EXPECT_EQ(r->status, 422);
  EXPECT_EQ(json::parse(r->body)["error"], "sha256_mismatch");
  EXPECT_EQ(h.client()->Get(s.upload_path, app.auth())->status, 410);
  EXPECT_EQ(h.client()->Get(app.site)->status, 404);
}

TEST(Uploads, ResumesAcrossARestart) {
  GatewayHarness h;
  TestApp app = h.create_app();
  std::string zip = site_zip();
  Session s = create_session(h, app, zip);
  size_t part = zip.size() / 3;
  ASSERT_EQ(send_chunk(h, app, s, 0, zip.substr(0, part))->status, 204);

  h.restart();  // a new process would do the same: same data directory, new port
  auto state = h.client()->Get(s.upload_path, app.auth());
  ASSERT_EQ(state->status, 200) << state->body;
  json session = json::parse(state->body);
  EXPECT_EQ(session["offset"], part);
  EXPECT_EQ(session["uploadUrl"],
            "http://127.0.0.1:" + std::to_string(h.port()) + s.upload_path);
  ASSERT_EQ(send_chunk(h, app, s, part, zip.substr(part))->status, 204);
  auto done = h.client()->Post(s.complete_path, app.auth(), "", "");
  ASSERT_EQ(done->status, 200) << done->body;
  EXPECT_EQ(h.client()->Get(app.site + "docs/")->body, "<h1>docs</h1>");
}

// The public site reads its app from memory; each change of the app shows on the very next
// request, however the change was made.
TEST(Hosting, PublicSiteFollowsEveryChangeOfItsAppAtOnce) {
  GatewayHarness h;
  TestApp app = h.create_app("1h");
  TestApp other = h.create_app();
  auto renew = [&](const std::string& etag, const std::string& key) {
    httplib::Headers headers = app.auth();
    headers.emplace("If-Match", etag);
    headers.emplace("Idempotency-Key", key);
    return h.client()->Patch(app.control + "/lifecycle", headers, R"({"expiresIn":"1d"})",
                             "application/json");
  };
  std::string v2 = test::build_zip({{"index.html", "v2"}});
  struct Step {
    const char* label;
    std::function<void()> change;
    int status;
    std::string body;
  };
  const std::vector<Step> steps = {
      {"nothing published", [] {}, 404, "Nothing is published on this app yet.\n"},
      {"published in one request",
       [&] { ASSERT_EQ(publish(h, app, test::build_zip({{"index.html", "v1"}}))->status, 200); },
       200, "v1"},
      {"published through an upload session",
       [&] {
         Session s = create_session(h, app, v2);
         ASSERT_EQ(send_chunk(h, app, s, 0, v2)->status, 204);
         ASSERT_EQ(h.client()->Post(s.complete_path, app.auth(), "", "")->status, 200);
       },
       200, "v2"},
      {"refused publication", [&] { ASSERT_EQ(publish(h, app, "junk")->status, 422); }, 200, "v2"},
      {"lifecycle change refused", [&] { ASSERT_EQ(renew("\"7\"", "stale")->status, 409); }, 200,
       "v2"},
      {"expired", [&] { h.now += 3600; }, 410, "This app has expired.\n"},
      {"renewed", [&] { ASSERT_EQ(renew("\"1\"", "renew")->status, 200); }, 200, "v2"},
      {"expired again", [&] { h.now += 86400; }, 410, "This app has expired.\n"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.label);
    step.change();
    auto mine = h.client()->Get(app.site);
    ASSERT_TRUE(mine);
    EXPECT_EQ(mine->status, step.status);
    EXPECT_EQ(mine->body, step.body);
    // Another app's site is untouched by all of it.
    EXPECT_EQ(h.client()->Get(other.site)->status, 404);
  }
}

TEST(Uploads, SessionsEndAfterADay) {
  GatewayHarness h;
  TestApp app = h.create_app();
  Session s = create_session(h, app, site_zip());
  h.now += 24 * 3600;
  EXPECT_EQ(h.client()->Get(s.upload_path, app.auth())->status, 410);
}

TEST(Uploads, UploadUrlsFollowTheHostTheClientUsed) {
  GatewayHarness h;
  TestApp app = h.create_app();
  std::string zip = site_zip();
  std::string port = std::to_string(h.port());
  for (const std::string& origin : {"http://localhost:" + port, "http://127.0.0.1:" + port}) {
    SCOPED_TRACE(origin);
    httplib::Headers headers = app.auth();
    headers.emplace("Host", origin.substr(7));
    auto r = h.client()->Post(app.control + "/hosting/uploads", headers,
                              json{{"sha256", sha256_hex(zip)}, {"totalBytes", zip.size()}}.dump(),
                              "application/json");
    ASSERT_EQ(r->status, 201);
    std::string url = json::parse(r->body)["uploadUrl"];
    EXPECT_TRUE(url.starts_with(origin + app.control + "/hosting/uploads/")) << url;
  }
}

}  // namespace
}  // namespace keplux::devgw

namespace keplux::devgw {
namespace {

TEST(Hosting, LargeFilesAreStreamedAndRangesWork) {
  GatewayHarness h;
  TestApp app = h.create_app();
  std::string big(17 * 1024 * 1024, 'a');
  for (size_t i = 0; i < big.size(); i += 4096) big[i] = char('A' + (i / 4096) % 26);
  ASSERT_EQ(publish(h, app, test::build_zip({{"index.html", "x"}, {"big.txt", big}}))->status, 200);
  auto whole = h.client()->Get(app.site + "big.txt");
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->status, 200);
  EXPECT_TRUE(whole->body == big);
  auto part = h.client()->Get(app.site + "big.txt", {{"Range", "bytes=16781312-16781321"}});
  ASSERT_TRUE(part);
  EXPECT_EQ(part->status, 206);
  EXPECT_EQ(part->body, big.substr(16781312, 10));
}

// A file whose sizes the archive defers to ZIP64 fields (as zip -fz writes them) is served with
// its own length, not the 0xFFFFFFFF placeholder of its directory record.
TEST(Hosting, FilesWithSizesInZip64FieldsAreServedWhole) {
  GatewayHarness h;
  TestApp app = h.create_app();
  std::string zip = test::defer_sizes(
      test::build_zip({test::zip64_entry("index.html", "<p>fz</p>"), {"a.css", "body{}"}}), 0);
  auto published = publish(h, app, zip);
  ASSERT_TRUE(published);
  ASSERT_EQ(published->status, 200) << published->body;
  auto page = h.client()->Get(app.site);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->get_header_value("Content-Length"), "9");
  EXPECT_EQ(page->body, "<p>fz</p>");
}

// A Range of bytes the file holds is served as a part, one past its end is refused (416), and
// one in a unit the site doesn't know, or that can't be read, is ignored: the whole file.
TEST(Hosting, RangesInAnUnknownUnitAreIgnored) {
  GatewayHarness h;
  TestApp app = h.create_app();
  ASSERT_EQ(publish(h, app, test::build_zip({{"index.html", "x"}, {"six.txt", "abcdef"}}))->status,
            200);
  struct Case {
    const char* range;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"bytes=1-2", 206, "bc"},
      {"bytes=10-12", 416, ""},
      {"items=0-5", 200, "abcdef"},
      {"bytes=x-2", 200, "abcdef"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range);
    auto got = h.client()->Get(app.site + "six.txt", {{"Range", c.range}});
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status, c.status);
    if (c.status != 416) {
      EXPECT_EQ(got->body, c.body);
    }
  }
}

}  // namespace
}  // namespace keplux::devgw
