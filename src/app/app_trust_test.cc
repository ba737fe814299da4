/*
 * Tables for the trust rule, the saved-record check and the Authorization header. The trust table
 * sets gateways against candidate origins. The record table starts from three accepted records
 * (production, loopback, same-origin), changes one field per row, and expects either acceptance or
 * a precise refusal. Every record row runs through both check_saved_app and one long-lived
 * SavedAppChecker, so the checker's cached base URL can never change a verdict.
 */
#include "app_trust.h"

#include <gtest/gtest.h>

#include <string>

namespace keplux {
namespace {

// Assumes the text parses as a base URL, so every gateway in these tables must be a valid bare
// origin.
BaseUrl base(std::string_view text) { return *parse_base_url(text); }

// Only needs to satisfy the key-shape rule: printable ASCII, non-empty, at most 1024 bytes.
const std::string kKey = "kpx01.abcdefghijkl.0123456789012345678901234567890123456789012";

TEST(TrustedAppOrigin, FollowsTheGatewayAndTheAppDomain) {
  struct Case {
    std::string gateway;
    std::string candidate;
    bool trusted;
  };
  // Rows come in groups: same-origin comparisons, the default gateway's app-domain rule, other
  // gateways, and a URL with no host.
  const Case cases[] = {
      // Same origin is always trusted, default ports counted as equal.
      {"https://gw.example/", "https://gw.example:443/", true},
      {"http://127.0.0.1:8080/", "http://127.0.0.1:8080/x", true},
      {"http://127.0.0.1:8080/", "http://127.0.0.1:8081/", false},
      {"http://127.0.0.1:8080/", "https://127.0.0.1:8080/", false},
      // Through the default gateway: https, no port, exactly one label under the app domain.
      {"https://gateway.keplux.dev/", "https://abc234abc234.keplux.app/", true},
      {"https://gateway.keplux.dev/", "https://abc.keplux.app:443/", true},
      {"https://gateway.keplux.dev/", "https://abc.keplux.app:8443/", false},
      {"https://gateway.keplux.dev/", "http://abc.keplux.app/", false},
      {"https://gateway.keplux.dev/", "https://a.b.keplux.app/", false},
      {"https://gateway.keplux.dev/", "https://keplux.app/", false},
      {"https://gateway.keplux.dev/", "https://.keplux.app/", false},
      {"https://gateway.keplux.dev/", "https://abc.keplux.app.evil.test/", false},
      {"https://gateway.keplux.dev/", "https://abckeplux.app/", false},
      // Any other gateway trusts only its own origin.
      {"https://gw.example/", "https://abc.keplux.app/", false},
      {"http://127.0.0.1:8080/", "https://abc.keplux.app/", false},
      // Origins without a host compare as nothing.
      {"https://gw.example/", "data:text/plain,x", false},
  };
  for (const Case& c : cases) {
    auto candidate = parse_url(c.candidate);
    // Candidates are full URLs that may have paths, which only parse_url accepts.
    ASSERT_TRUE(candidate) << c.candidate;
    EXPECT_EQ(trusted_app_origin(base(c.gateway), *candidate), c.trusted)
        << c.gateway << " " << c.candidate;
  }
}

TEST(CheckSavedApp, AcceptsOnlyRecordsWhoseControlUrlIsTheExpectedOne) {
  // The control URL is the canonical origin text followed directly by the control path.
  const StoredApp production{"abcdefghij23", "https://gateway.keplux.dev/",
                             "https://abcdefghij23.keplux.app/",
                             "https://abcdefghij23.keplux.app/api/app11", kKey};
  // Loopback form: the gateway text without its final '/', then the development host prefix built
  // from the canonical host, then the control path.
  const StoredApp local{"abcdefghij23", "http://127.0.0.1:8080/",
                        "https://abcdefghij23.keplux.app/",
                        "http://127.0.0.1:8080/_keplux-dev/host/abcdefghij23.keplux.app/api/app11",
                        kKey};
  // The canonical origin equals the gateway's own origin, so the trust rule accepts it by same
  // origin. The one-byte key "x" still has a valid shape.
  const StoredApp own{"abcdefghij23", "https://gw.example/", "https://gw.example/",
                      "https://gw.example/api/app11", "x"};
  struct Case {
    std::string what;
    StoredApp app;
    std::string error;  // empty: accepted
  };
  // Copies the base record, applies one change and returns the copy, so the base records stay
  // unchanged for later rows.
  auto with = [](StoredApp app, auto change) {
    change(app);
    return app;
  };
  const std::string kInvalid = "The saved app ID or key is invalid";
  const std::string kUntrusted = "Refusing to send the saved key to an untrusted control URL";
  const std::string kBare =
      "The base URL must be an HTTP(S) origin without credentials, a path, query, or fragment";
  // An empty error means accepted. Each message shows which stage refused: the ID/key shape, a URL
  // parse, or the control comparison.
  const Case cases[] = {
      {"production", production, ""},
      {"loopback", local, ""},
      {"same-origin gateway", own, ""},
      {"upper-case id", with(production, [](auto& a) { a.app_id = "Abcdefghij23"; }), kInvalid},
      {"id with 0", with(production, [](auto& a) { a.app_id = "abcdefghij20"; }), kInvalid},
      {"id with 1", with(production, [](auto& a) { a.app_id = "abcdefghij21"; }), kInvalid},
      {"id with 8", with(production, [](auto& a) { a.app_id = "abcdefghij28"; }), kInvalid},
      {"id with 9", with(production, [](auto& a) { a.app_id = "abcdefghij29"; }), kInvalid},
      {"11-character id", with(production, [](auto& a) { a.app_id = "abcdefghij2"; }), kInvalid},
      {"13-character id", with(production, [](auto& a) { a.app_id = "abcdefghij234"; }),
       kInvalid},
      {"empty key", with(production, [](auto& a) { a.management_key = ""; }), kInvalid},
      {"1024-byte key", with(production, [](auto& a) { a.management_key = std::string(1024, 'k'); }),
       ""},
      {"1025-byte key", with(production, [](auto& a) { a.management_key = std::string(1025, 'k'); }),
       kInvalid},
      {"key with space", with(production, [](auto& a) { a.management_key = "kpx01. x"; }),
       kInvalid},
      {"key with DEL", with(production, [](auto& a) { a.management_key = "k\x7f"; }), kInvalid},
      {"base url with path", with(production, [](auto& a) { a.base_url = "https://gw.example/x"; }),
       kBare},
      {"canonical not a url", with(production, [](auto& a) { a.canonical_url = "nope"; }),
       "Use a full base URL, such as https://gateway.keplux.dev/"},
      {"control not a url", with(production, [](auto& a) { a.control = "::"; }),
       "Invalid saved app control URL"},
      {"control with trailing slash",
       with(production, [](auto& a) { a.control += "/"; }), kUntrusted},
      {"control on another host",
       with(production, [](auto& a) { a.control = "https://evil.keplux.app/api/app11"; }),
       kUntrusted},
      {"control not in its serialised form",
       with(production, [](auto& a) { a.control = "HTTPS://abcdefghij23.keplux.app/api/app11"; }),
       kUntrusted},
      {"canonical two labels deep",
       with(production,
            [](auto& a) {
              // The label before the app suffix contains a dot, so the default gateway does not
              // trust it. The gateway is not loopback either, so no path accepts it even though
              // control matches canonical plus path.
              a.canonical_url = "https://x.abcdefghij23.keplux.app/";
              a.control = "https://x.abcdefghij23.keplux.app/api/app11";
            }),
       kUntrusted},
      {"production app under another gateway",
       with(production, [](auto& a) { a.base_url = "https://gw.example/"; }), kUntrusted},
      {"loopback control on the canonical origin",
       with(local, [](auto& a) { a.control = "https://abcdefghij23.keplux.app/api/app11"; }),
       kUntrusted},
      {"loopback control for another host",
       with(local,
            [](auto& a) {
              // The expected loopback text is built from the canonical host, so naming another
              // host in the path can never match.
              a.control = "http://127.0.0.1:8080/_keplux-dev/host/other.keplux.app/api/app11";
            }),
       kUntrusted},
      {"loopback canonical over http",
       with(local, [](auto& a) { a.canonical_url = "http://abcdefghij23.keplux.app/"; }),
       kUntrusted},
      {"loopback canonical outside the app domain",
       with(local,
            [](auto& a) {
              a.canonical_url = "https://evil.test/";
              a.control = "http://127.0.0.1:8080/_keplux-dev/host/evil.test/api/app11";
            }),
       kUntrusted},
      {"development path on a non-loopback gateway",
       with(local,
            [](auto& a) {
              // A non-loopback gateway never gets the development-path branch. This gateway also
              // does not trust the app-domain canonical origin.
              a.base_url = "https://gw.example/";
              a.control = "https://gw.example/_keplux-dev/host/abcdefghij23.keplux.app/api/app11";
            }),
       kUntrusted},
      {"localhost and ipv6 loopback",
       with(local,
            [](auto& a) {
              // "[::1]" counts as loopback. Port 9 reaches the expected text through the
              // serialised base text. This row also forces the shared checker to replace the base
              // URL it cached from the 8080 rows.
              a.base_url = "http://[::1]:9/";
              a.control = "http://[::1]:9/_keplux-dev/host/abcdefghij23.keplux.app/api/app11";
            }),
       ""},
      {"development host with characters a path escapes",
       with(local,
            [](auto& a) {
              a.canonical_url = "https://a{b}`\"c.keplux.app/";
              // The checker percent-encodes the host with the path set before comparing, so only
              // this escaped form matches.
              a.control =
                  "http://127.0.0.1:8080/_keplux-dev/host/a%7Bb%7D%60%22c.keplux.app/api/app11";
            }),
       ""},
      {"development host left unescaped",
       with(local,
            [](auto& a) {
              a.canonical_url = "https://a{b.keplux.app/";
              // The unescaped form differs from the text the checker builds, so the exact
              // comparison refuses it even if it would parse.
              a.control = "http://127.0.0.1:8080/_keplux-dev/host/a{b.keplux.app/api/app11";
            }),
       kUntrusted},
      {"control with a different gateway port",
       with(local,
            [](auto& a) {
              // The expected text starts with the saved gateway text, so a different port fails
              // the comparison.
              a.control = "http://127.0.0.1:8081/_keplux-dev/host/abcdefghij23.keplux.app/api/app11";
            }),
       kUntrusted},
      {"control one character short",
       with(production, [](auto& a) { a.control.pop_back(); }), kUntrusted},
      {"control with the canonical origin but another path",
       with(production, [](auto& a) { a.control = "https://abcdefghij23.keplux.app/api/app12"; }),
       kUntrusted},
  };
  // One checker for the whole table, as a listing uses it: a record must get the same verdict
  // whatever was checked before it (the base URL it keeps from the last record included).
  SavedAppChecker checker;
  for (const Case& c : cases) {
    // check_saved_app starts a new checker on each call, while `checker` keeps the previous row's
    // base URL. Both must agree on every row.
    for (const auto& checked : {check_saved_app(c.app), checker.check(c.app)}) {
      if (c.error.empty()) {
        EXPECT_TRUE(checked) << c.what << ": " << checked.error();
      } else {
        ASSERT_FALSE(checked) << c.what;
        EXPECT_EQ(checked.error(), c.error) << c.what;
      }
    }
  }
}

TEST(BearerAuthorization, CarriesTheKeyAndRefusesWhatCannotBeAHeader) {
  // The URLs are left empty because bearer_authorization reads only the key.
  StoredApp app{"abcdefghij23", "", "", "", kKey};
  auto header = bearer_authorization(app);
  ASSERT_TRUE(header);
  EXPECT_EQ(header->name, "Authorization");
  EXPECT_EQ(header->value, "Bearer " + kKey);

  // A CR LF in the key would split the header, so it must be refused.
  app.management_key = "a\r\nX-Evil: 1";
  auto refused = bearer_authorization(app);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Invalid saved app key");
  // The refusal must not echo any part of the key.
  EXPECT_EQ(refused.error().find("X-Evil"), std::string::npos);
}

}  // namespace
}  // namespace keplux
