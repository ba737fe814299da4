/*
 * Tests check_upload_url against one app record whose control path is /api/app11 and whose gateway
 * is gateway.keplux.dev. The accepted cases cover both path forms and both kinds on each origin
 * where they are allowed. Each refused case breaks one condition and expects the exact error
 * message.
 */
#include "publish/upload_url.h"

#include <gtest/gtest.h>

namespace keplux {
namespace {

// 32 lowercase hex digits, the form validate_session requires of an upload ID.
constexpr char kId[] = "0123456789abcdef0123456789abcdef";

StoredApp production_app() {
  return {"abcdefghij23", "https://gateway.keplux.dev/", "https://abcdefghij23.keplux.app/",
          "https://abcdefghij23.keplux.app/api/app11",
          "kpx01.abcdefghij23.0123456789012345678901234567890123456789abc"};
}

// The last case shows that letter case in the scheme and host, and the default port 443 written
// out, don't affect the origin comparison.
TEST(CheckUploadUrl, AcceptsTheSessionsOwnAddressesOnTheAppOrTheGateway) {
  const std::string app = "https://abcdefghij23.keplux.app";
  const std::string resource = "/api/apps/abcdefghij23/resources/drovane10/uploads/";
  struct Case {
    std::string url;
    UploadUrlKind kind;
  } cases[] = {
      {app + "/api/app11/hosting/uploads/" + kId, UploadUrlKind::kChunk},
      {app + "/api/app11/hosting/uploads/" + kId + "/complete", UploadUrlKind::kCompletion},
      {app + resource + kId, UploadUrlKind::kChunk},
      {"https://gateway.keplux.dev" + resource + kId + "/complete", UploadUrlKind::kCompletion},
      {"HTTPS://ABCDEFGHIJ23.keplux.app:443/api/app11/hosting/uploads/" + std::string(kId),
       UploadUrlKind::kChunk},
  };
  for (const auto& c : cases) {
    auto url = check_upload_url(c.url, production_app(), kId, c.kind);
    EXPECT_TRUE(url) << c.url << ": " << url.error();
  }
}

// A text that isn't an absolute URL fails parsing and gets "Invalid upload session URL" instead of
// the refusal.
TEST(CheckUploadUrl, RefusesEverythingElseBeforeAnyKeyIsSent) {
  const std::string app = "https://abcdefghij23.keplux.app";
  const std::string chunk = app + "/api/app11/hosting/uploads/" + kId;
  // The remaining cases all expect this one refusal. Each breaks one rule: the wrong kind suffix,
  // a query or fragment even when empty, a user or password, plain http, port 8443, another host,
  // the hosting form on the gateway, another upload ID, or another app ID in the resource form.
  const std::string refused = "Refusing to send the app key to an unexpected upload URL";
  struct Case {
    std::string url;
    UploadUrlKind kind;
    std::string message;
  } cases[] = {
      {"not a url", UploadUrlKind::kChunk, "Invalid upload session URL"},
      {"/api/app11/hosting/uploads/x", UploadUrlKind::kChunk, "Invalid upload session URL"},
      {chunk, UploadUrlKind::kCompletion, refused},
      {chunk + "/complete", UploadUrlKind::kChunk, refused},
      {chunk + "?", UploadUrlKind::kChunk, refused},
      {chunk + "?x=1", UploadUrlKind::kChunk, refused},
      {chunk + "#", UploadUrlKind::kChunk, refused},
      {"https://u@abcdefghij23.keplux.app/api/app11/hosting/uploads/" + std::string(kId),
       UploadUrlKind::kChunk, refused},
      {"https://:p@abcdefghij23.keplux.app/api/app11/hosting/uploads/" + std::string(kId),
       UploadUrlKind::kChunk, refused},
      {"http://abcdefghij23.keplux.app/api/app11/hosting/uploads/" + std::string(kId),
       UploadUrlKind::kChunk, refused},
      {"https://abcdefghij23.keplux.app:8443/api/app11/hosting/uploads/" + std::string(kId),
       UploadUrlKind::kChunk, refused},
      {"https://other.keplux.app/api/app11/hosting/uploads/" + std::string(kId),
       UploadUrlKind::kChunk, refused},
      {"https://gateway.keplux.dev/api/app11/hosting/uploads/" + std::string(kId),
       UploadUrlKind::kChunk, refused},
      {app + "/api/app11/hosting/uploads/ffffffffffffffffffffffffffffffff", UploadUrlKind::kChunk,
       refused},
      {app + "/api/apps/zzzzzzzzzzzz/resources/drovane10/uploads/" + kId, UploadUrlKind::kChunk,
       refused},
  };
  for (const auto& c : cases) {
    auto url = check_upload_url(c.url, production_app(), kId, c.kind);
    // ASSERT ends the test at the first URL that is wrongly accepted, before its message is
    // compared.
    ASSERT_FALSE(url) << c.url;
    EXPECT_EQ(url.error(), c.message) << c.url;
  }
}

// An unparseable control URL is reported as a broken record, even though the candidate URL itself
// parses first.
TEST(CheckUploadUrl, ReportsABrokenRecord) {
  StoredApp app = production_app();
  app.control = "::";
  auto url = check_upload_url(std::string("https://abcdefghij23.keplux.app/api/app11/hosting/uploads/") + kId,
                              app, kId, UploadUrlKind::kChunk);
  ASSERT_FALSE(url);
  EXPECT_EQ(url.error(), "Invalid app control URL");
}

}  // namespace
}  // namespace keplux
