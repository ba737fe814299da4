/*
 * Table-driven checks of the reply reader. They cover which expiresAt values are accepted, a reply
 * read against a production record and a loopback record, and which broken replies produce which
 * message. kProduction and kLocal differ only in gateway and control URL, which is enough to show
 * that the gateway decides which canonical origins are trusted.
 */
#include "app_summary.h"

#include <gtest/gtest.h>

#include <functional>

namespace keplux {
namespace {

using nlohmann::json;

TEST(RecognizeExpiresAt, AcceptsTimestampShapesAndNull) {
  struct Case {
    json reply;
    bool accepted;
  };
  // The 39-versus-40 '1' rows sit on the 40-byte limit with the 'T' as the final byte. The
  // numeric, boolean, empty-object and array rows show that only strings and null are read.
  const Case cases[] = {
      {{{"expiresAt", nullptr}}, true},
      {{{"expiresAt", "2030-01-02T03:04:05Z"}}, true},
      {{{"expiresAt", "2030-01-02T03:04:05+00:00"}}, true},
      {{{"expiresAt", "2030-01-02T03:04:05.123456Z"}}, true},
      {{{"expiresAt", std::string(39, '1') + "T"}}, true},
      {{{"expiresAt", std::string(40, '1') + "T"}}, false},  // 41 bytes
      {{{"expiresAt", "2030-01-02"}}, false},                // a bare date
      {{{"expiresAt", "2030-01-02T03:04:05-01:00 "}}, false},
      {{{"expiresAt", "2030-01-02t03:04:05z"}}, false},
      {{{"expiresAt", 1893456000}}, false},
      {{{"expiresAt", false}}, false},
      {json::object(), false},
      {json::array(), false},
  };
  for (const Case& c : cases) {
    auto got = recognize_expires_at(c.reply);
    EXPECT_EQ(got.has_value(), c.accepted) << c.reply.dump();
    // Every refusal, whatever its cause, must carry the same message.
    if (!c.accepted) {
      EXPECT_EQ(got.error(), "The app response has no recognizable online lifetime");
    } else if (c.reply["expiresAt"].is_null()) {
      EXPECT_FALSE(got->has_value());
    } else {
      // Accepted text must come back byte for byte, so any normalisation would fail this line.
      EXPECT_EQ(**got, c.reply["expiresAt"].get<std::string>());  // unchanged, no conversion
    }
  }
}

const StoredApp kProduction{"abcdefghij23", "https://gateway.keplux.dev/",
                            "https://abcdefghij23.keplux.app/",
                            "https://abcdefghij23.keplux.app/api/app11", "kpx01.k"};
const StoredApp kLocal{"abcdefghij23", "http://127.0.0.1:8080/",
                       "https://abcdefghij23.keplux.app/",
                       "http://127.0.0.1:8080/_keplux-dev/host/abcdefghij23.keplux.app/api/app11",
                       "kpx01.k"};

// The canonical URL here has no trailing slash on purpose, so the summary shows the serialised
// form that ends in '/'.
json reply() {
  return {{"appId", "abcdefghij23"},          {"schema", "keplux.app11.v1"},
          {"state", "active"},                {"canonicalUrl", "https://abcdefghij23.keplux.app"},
          {"expiresAt", "2030-01-01T00:00:00Z"}};
}

TEST(AppSummary, ReadsTheReplyOfTheSavedApp) {
  auto summary = app_summary(reply(), kProduction);
  ASSERT_TRUE(summary) << summary.error();
  EXPECT_EQ(*summary, (AppSummary{"abcdefghij23", "https://abcdefghij23.keplux.app/", "active",
                                  "2030-01-01T00:00:00Z"}));
  // Keys come out in alphabetical order and with no spaces, followed by a line feed.
  EXPECT_EQ(json_line(summary_json(*summary)),
            "{\"appId\":\"abcdefghij23\",\"canonicalUrl\":\"https://abcdefghij23.keplux.app/\","
            "\"expiresAt\":\"2030-01-01T00:00:00Z\",\"state\":\"active\"}\n");

  // Through the default gateway a moved canonical origin under the app domain is still trusted;
  // a loopback app accepts only its saved canonical origin.
  json moved = reply();
  moved["canonicalUrl"] = "https://renamed.keplux.app/";
  // Accepted because the production record's gateway text is the default gateway's, which trusts
  // any single label under the app domain.
  EXPECT_TRUE(app_summary(moved, kProduction));
  // The loopback gateway trusts only its own origin or the saved canonical text, and neither
  // matches the renamed host.
  EXPECT_EQ(app_summary(moved, kLocal).error(),
            "The app response has an unexpected canonical URL");
  // The reply's canonical text equals the saved one once serialised, so the loopback record
  // accepts it.
  EXPECT_TRUE(app_summary(reply(), kLocal));
}

TEST(AppSummary, RefusesRepliesThatDoNotDescribeTheApp) {
  const std::string kOther = "The reply doesn't describe the requested app";
  const std::string kState = "The app response has an unrecognized state";
  struct Case {
    std::string what;
    std::function<void(json&)> change;
    std::string error;
  };
  // Each row edits a fresh copy of reply(), so only one thing is wrong at a time and the expected
  // message pins down which check fails first. The query row shows that the base URL parser's own
  // message reaches the caller unchanged.
  const Case cases[] = {
      {"another app", [](json& r) { r["appId"] = "zzzzzzzzzzzz"; }, kOther},
      {"no appId", [](json& r) { r.erase("appId"); }, kOther},
      {"another schema", [](json& r) { r["schema"] = "keplux.app12.v1"; }, kOther},
      {"no schema", [](json& r) { r.erase("schema"); }, kOther},
      {"capitalised state", [](json& r) { r["state"] = "Active"; }, kState},
      {"unknown state", [](json& r) { r["state"] = "paused"; }, kState},
      {"no state", [](json& r) { r.erase("state"); }, kState},
      {"no canonicalUrl", [](json& r) { r.erase("canonicalUrl"); },
       "The app response is missing canonicalUrl"},
      {"canonicalUrl with a query", [](json& r) { r["canonicalUrl"] = "https://x.keplux.app/?"; },
       "The base URL must be an HTTP(S) origin without credentials, a path, query, or fragment"},
      {"canonicalUrl elsewhere", [](json& r) { r["canonicalUrl"] = "https://evil.test/"; },
       "The app response has an unexpected canonical URL"},
      {"no expiresAt", [](json& r) { r.erase("expiresAt"); },
       "The app response has no recognizable online lifetime"},
      {"expired states are fine", [](json& r) { r["state"] = "retired"; }, ""},
  };
  for (const Case& c : cases) {
    json r = reply();
    c.change(r);
    auto summary = app_summary(r, kProduction);
    // An empty expected message marks a row that must be accepted, as with the "retired" state.
    if (c.error.empty()) {
      EXPECT_TRUE(summary) << c.what;
    } else {
      ASSERT_FALSE(summary) << c.what;
      EXPECT_EQ(summary.error(), c.error) << c.what;
    }
  }
}

}  // namespace
}  // namespace keplux
