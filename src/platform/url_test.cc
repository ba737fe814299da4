/*
 * Tests the URL parser and its percent coding in two ways. The first uses the shared conformance
 * JSON files, which are read from KEPLUX_SHARED_DIR/testdata after lone UTF-16 surrogate escapes
 * are rewritten. The second uses hand-written tables of parse, getter, setter and percent-coding
 * cases. The conformance tests keep pass counts per category and print them, and only some
 * categories can fail the test. A missing data file skips its test unless the CI environment
 * variable is set.
 */
#include "platform/url.h"
#include "platform/url_internal.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <nlohmann/json.hpp>
#include <sstream>

namespace keplux {
namespace {

// The data holds a few lone UTF-16 surrogates (\ud900), which the JSON library refuses;
// browsers see them as U+FFFD, so they are replaced by that before parsing.
std::string replace_lone_surrogates(const std::string& text) {
  auto surrogate_at = [&](std::size_t i, char lo, char hi) {
    if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return false;
    char a = static_cast<char>(std::tolower(static_cast<unsigned char>(text[i + 2])));
    char b = static_cast<char>(std::tolower(static_cast<unsigned char>(text[i + 3])));
    return a == 'd' && b >= lo && b <= hi;
  };
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] != 'u') {
      out.append(text, i, 2);  // a whole escape such as \\ (the next "u" is plain text)
      ++i;
    } else if (surrogate_at(i, '8', 'b') && surrogate_at(i + 6, 'c', 'f')) {
      out.append(text, i, 12);
      i += 11;
    } else if (surrogate_at(i, '8', 'f')) {
      out += "\\ufffd";
      i += 5;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::optional<nlohmann::json> load_shared(const char* name) {
  std::ifstream in(std::string(KEPLUX_SHARED_DIR) + "/testdata/" + name);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  // A malformed file makes parse throw, which errors the test instead of skipping it.
  return nlohmann::json::parse(replace_lone_surrogates(text.str()));
}

// Outside a CI run the shared conformance data is optional; under CI a missing file is a
// failure, so that a broken checkout can't pass by skipping the conformance tests.
bool conformance_data_required() { return std::getenv("CI") != nullptr; }

std::string describe(const nlohmann::json& c) {
  std::ostringstream out;
  // dump() writes JSON, so a missing base shows as null and strings appear quoted.
  out << "input=" << c["input"].dump() << " base=" << c["base"].dump();
  return out.str();
}

// Checks one successful case of the conformance file; returns the mismatches.
std::string compare(const Url& url, const nlohmann::json& c) {
  // Each field name of the JSON case is paired with what the parsed Url yields for it.
  const std::pair<const char*, std::string> got[] = {
      {"href", url.href()},         {"protocol", url.protocol()}, {"username", url.username},
      {"password", url.password},   {"host", url.host_text()},    {"hostname", url.hostname()},
      {"port", url.port_text()},    {"pathname", url.pathname()}, {"search", url.search()},
      {"hash", url.hash()},         {"origin", url.origin()},
  };
  std::string diff;
  for (const auto& [key, value] : got) {
    // Only keys that the case supplies are compared.
    if (!c.contains(key)) continue;
    // Mismatches accumulate into one string; an empty result means the case passed.
    if (c[key].get<std::string>() != value) {
      diff += std::string(" ") + key + ": want " + c[key].dump() + " got " +
              nlohmann::json(value).dump();
    }
  }
  return diff;
}

// libidn2 applies IDNA2008 after the UTS #46 mapping, and IDNA2008 has no symbols: the
// snowman host that browsers accept as "xn--n3h" is refused here.
const std::set<std::string> kIdna2008Refuses = {"https://%e2%98%83"};

struct Tally {
  int passed = 0;
  int total = 0;
};

// Every case of the URL standard's conformance data. Failure cases and cases whose URL is
// http, https or of a non-special scheme are required to pass; the rest (file:, ws:, wss:,
// ftp:) are counted and printed.
TEST(UrlConformance, UrlTestData) {
  auto data = load_shared("urltestdata.json");
  if (!data) {
    if (conformance_data_required()) FAIL() << "urltestdata.json is missing and CI is set";
    GTEST_SKIP() << "urltestdata.json not available";
  }
  std::map<std::string, Tally> tallies;
  Tally all;
  for (const auto& c : *data) {
    if (!c.is_object()) continue;
    std::string input = c["input"].get<std::string>();
    std::optional<Url> base;
    bool base_ok = true;
    // When a base is given but fails to parse, the input is counted as failing without being
    // parsed.
    if (c["base"].is_string()) {
      base = parse_url(c["base"].get<std::string>());
      base_ok = base.has_value();
    }
    auto url = base_ok ? parse_url(input, base ? &*base : nullptr) : std::nullopt;
    bool expect_failure = c.value("failure", false);
    std::string category;
    std::string problem;
    bool required = true;
    if (expect_failure) {
      category = "failure";
      if (url) problem = "parsed as " + url->href() + " but must fail";
    } else {
      category = c["protocol"].get<std::string>();
      // The protocol's trailing colon is stripped before the check; for example "foo:" gives
      // "foo", which is not special, so it is grouped as "non-special".
      if (!is_special_scheme(category.substr(0, category.size() - 1))) category = "non-special";
      required = (category == "http:" || category == "https:" || category == "non-special") &&
                 !kIdna2008Refuses.contains(input);
      if (!url) {
        problem = "failed to parse";
      } else {
        problem = compare(*url, c);
      }
    }
    // operator[] creates a zeroed Tally the first time a category appears.
    Tally& t = tallies[category];
    ++t.total;
    ++all.total;
    if (problem.empty()) {
      ++t.passed;
      ++all.passed;
    } else if (required) {
      // ADD_FAILURE is non-fatal, so every case is still checked and counted.
      ADD_FAILURE() << describe(c) << ": " << problem;
    } else {
      std::cout << "[not required] " << describe(c) << ": " << problem << "\n";
    }
  }
  std::cout << "urltestdata.json: " << all.passed << " of " << all.total << " pass\n";
  for (const auto& [category, t] : tallies) {
    std::cout << "  " << category << " " << t.passed << " of " << t.total << "\n";
  }
}

// UTS #46 cases through the host parser, as browsers test them: "https://" + input + "/x".
// Counted and printed, not required: libidn2 adds IDNA2008's rules (no symbols, DNS length
// limits, hyphen rules) and has older Unicode tables.
TEST(UrlConformance, IdnaTestV2) {
  auto data = load_shared("IdnaTestV2.json");
  if (!data) {
    if (conformance_data_required()) FAIL() << "IdnaTestV2.json is missing and CI is set";
    GTEST_SKIP() << "IdnaTestV2.json not available";
  }
  Tally t;
  for (const auto& c : *data) {
    if (!c.is_object()) continue;
    std::string input = c["input"].get<std::string>();
    // Empty inputs are skipped, so they appear in neither count.
    if (input.empty()) continue;
    auto url = parse_url("https://" + input + "/x");
    bool ok;
    // A null output means the host must be rejected, so the whole URL must fail to parse.
    if (c["output"].is_null()) {
      ok = !url;
    } else {
      std::string want = c["output"].get<std::string>();
      // Checking pathname and href as well catches a host that swallowed or altered the "/x" that
      // follows it.
      ok = url && url->hostname() == want && url->pathname() == "/x" &&
           url->href() == "https://" + want + "/x";
    }
    ++t.total;
    if (ok) ++t.passed;
  }
  // Only printed; no assertion depends on the count.
  std::cout << "IdnaTestV2.json: " << t.passed << " of " << t.total << " pass\n";
}

struct ParseCase {
  const char* input;
  const char* base;  // nullptr for none
  const char* href;  // nullptr when parsing must fail
};

TEST(Url, ParsesWhatTheProgramNeeds) {
  // Covers relative resolution against a base, scheme, host and port normalisation, dot segments,
  // IPv6 compression, numeric IPv4 forms, IDNA, per-component encoding, and inputs that must fail.
  const ParseCase cases[] = {
      {"api/", "https://gateway.keplux.dev/", "https://gateway.keplux.dev/api/"},
      {"api/app11/apps", "https://gateway.keplux.dev/", "https://gateway.keplux.dev/api/app11/apps"},
      {"/hosting/uploads", "http://127.0.0.1:8080/api/app11", "http://127.0.0.1:8080/hosting/uploads"},
      {"http://127.0.0.1:8080", nullptr, "http://127.0.0.1:8080/"},
      {"https://GATEWAY.Keplux.DEV:443/", nullptr, "https://gateway.keplux.dev/"},
      {"HTTP://Example.COM:80/a", nullptr, "http://example.com/a"},
      {"http://localhost:08080/x/../y/./z/%2e%2E/w", nullptr, "http://localhost:8080/y/w"},
      {"../../b?c#d", "http://h/a/x/y", "http://h/b?c#d"},
      {"?q", "http://h/a/b?old#f", "http://h/a/b?q"},
      {"//other:81/p", "https://h/a", "https://other:81/p"},
      {"  http://h/a\tb\n ", nullptr, "http://h/ab"},
      {"http://[0:0:0:0:0:0:0:1]:9000/", nullptr, "http://[::1]:9000/"},
      {"http://[1:0:0:2:0:0:0:3]/", nullptr, "http://[1:0:0:2::3]/"},
      {"http://0x7f.1/", nullptr, "http://127.0.0.1/"},
      {"http://0177.0.0.01/", nullptr, "http://127.0.0.1/"},
      {"http://user:pa ss@h/", nullptr, "http://user:pa%20ss@h/"},
      {"http://h/a b/\"c\"?d e'f#g h", nullptr, "http://h/a%20b/%22c%22?d%20e%27f#g%20h"},
      {"http://b\xC3\xBC" "cher.de/", nullptr, "http://xn--bcher-kva.de/"},
      {"git+ssh://Host/%7Bx}", nullptr, "git+ssh://Host/%7Bx%7D"},
      {"mailto:Someone@Example.com", nullptr, "mailto:Someone@Example.com"},
      {"gateway.keplux.dev", nullptr, nullptr},
      {"api/", nullptr, nullptr},
      {"http://", nullptr, nullptr},
      {"https://h:65536/", nullptr, nullptr},
      {"http://[::1/", nullptr, nullptr},
      {"http://a b/", nullptr, nullptr},
      {"http://1.2.3.256/", nullptr, nullptr},
      {"http://h:8o/", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    std::optional<Url> base;
    if (c.base) {
      base = parse_url(c.base);
      ASSERT_TRUE(base);
    }
    auto url = parse_url(c.input, base ? &*base : nullptr);
    if (!c.href) {
      // gtest streams the message only when the expectation fails, so href() is called only when
      // url holds a value.
      EXPECT_FALSE(url) << url->href();
      continue;
    }
    ASSERT_TRUE(url);
    EXPECT_EQ(url->href(), c.href);
    // Serialising and parsing again must give the same URL.
    auto again = parse_url(url->href());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->href(), c.href);
  }
}

TEST(Url, RecordAndGetters) {
  auto url = parse_url("http://127.0.0.1:8080");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->scheme, "http");
  EXPECT_EQ(url->host, "127.0.0.1");
  EXPECT_EQ(url->port, 8080);
  // The path "/" is stored as one empty segment.
  EXPECT_EQ(url->path, std::vector<std::string>{""});
  EXPECT_EQ(url->pathname(), "/");
  EXPECT_EQ(url->origin(), "http://127.0.0.1:8080");
  EXPECT_FALSE(url->query);

  url = parse_url("https://u:p@H.example:443/a/b?x=1#frag");
  ASSERT_TRUE(url);
  EXPECT_TRUE(url->has_credentials());
  // A port equal to the scheme default (443 for https) is stored as absent.
  EXPECT_FALSE(url->port);
  EXPECT_EQ(url->host_text(), "h.example");
  EXPECT_EQ(url->search(), "?x=1");
  EXPECT_EQ(url->hash(), "#frag");
  EXPECT_EQ(url->protocol(), "https:");

  url = parse_url("https://h/?#");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->query, "");  // present but empty: a base URL check must see it
  EXPECT_EQ(url->fragment, "");
  EXPECT_EQ(url->search(), "");
  EXPECT_EQ(url->href(), "https://h/?#");

  url = parse_url("mailto:a@b");
  ASSERT_TRUE(url);
  // A URL with an opaque path has no host, and its origin serialises as "null".
  EXPECT_EQ(url->opaque_path, "a@b");
  EXPECT_FALSE(url->host);
  EXPECT_EQ(url->origin(), "null");
}

struct SetterCase {
  const char* start;
  const char* setter;
  const char* value;
  // The expected return value of the setter; for set_search and set_hash, which return nothing, it
  // must be true.
  bool applied;
  const char* href;
};

TEST(Url, Setters) {
  // A false result does not always leave the URL unchanged: setting host to "example.com:"
  // replaces the host, keeps the port and still returns false.
  const SetterCase cases[] = {
      {"http://127.0.0.1:8080/x?q", "pathname", "/app/a b?c#d", true,
       "http://127.0.0.1:8080/app/a%20b%3Fc%23d?q"},
      {"http://h/x", "pathname", "a/../b/./c", true, "http://h/b/c"},
      {"http://h/x", "pathname", "", true, "http://h/"},
      {"mailto:x", "pathname", "/y", false, "mailto:x"},
      {"http://h/p#f", "search", "?a=1 2'", true, "http://h/p?a=1%202%27#f"},
      {"http://h/p?x#f", "search", "", true, "http://h/p#f"},
      {"http://h/p", "search", "?", true, "http://h/p?"},
      {"http://h/p", "hash", "#x y", true, "http://h/p#x%20y"},
      {"http://h/p#x", "hash", "", true, "http://h/p"},
      {"http://h/", "port", "8080abc", true, "http://h:8080/"},
      {"http://h:8080/", "port", "80", true, "http://h/"},
      {"http://h:8080/", "port", "", true, "http://h/"},
      {"http://h:8080/", "port", "abc", false, "http://h:8080/"},
      {"http://h:8080/", "port", "65536", false, "http://h:8080/"},
      {"http://h:8080/", "host", "Other.Example:9", true, "http://other.example:9/"},
      {"http://h:8080/", "host", "", false, "http://h:8080/"},
      {"http://h/", "hostname", "a:1", false, "http://h/"},
      {"http://h/", "hostname", "[::1]", true, "http://[::1]/"},
      {"http://h:443/", "protocol", "https", true, "https://h/"},
      {"http://h/", "protocol", "foo", false, "http://h/"},  // special stays special
      {"foo://h/", "protocol", "Bar+1", true, "bar+1://h/"},
      {"http://h:8080/", "host", "example.com:", false, "http://example.com:8080/"},
      {"file:///a", "host", "LocalHost", true, "file:///a"},
      {"http://h/", "username", "a@b", true, "http://a%40b@h/"},
      {"http://h/", "password", "p:w", true, "http://:p%3Aw@h/"},
      {"mailto:x", "username", "a", false, "mailto:x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.start) + " " + c.setter + "=" + c.value);
    auto url = parse_url(c.start);
    ASSERT_TRUE(url);
    std::string_view setter = c.setter;
    // Starts as true so that the setters that return nothing compare equal to their rows.
    bool applied = true;
    if (setter == "pathname") applied = url->set_pathname(c.value);
    else if (setter == "search") url->set_search(c.value);
    else if (setter == "hash") url->set_hash(c.value);
    else if (setter == "port") applied = url->set_port(c.value);
    else if (setter == "host") applied = url->set_host(c.value);
    else if (setter == "hostname") applied = url->set_hostname(c.value);
    else if (setter == "protocol") applied = url->set_protocol(c.value);
    else if (setter == "username") applied = url->set_username(c.value);
    else if (setter == "password") applied = url->set_password(c.value);
    EXPECT_EQ(applied, c.applied);
    EXPECT_EQ(url->href(), c.href);
  }
}

TEST(Url, PercentCoding) {
  // The invalid "%zz" and the truncated "%4" stay as written, both cases of "%2f" decode, and '+'
  // is kept.
  EXPECT_EQ(percent_decode("%41%zz%4%2f%2F+"), "A%zz%4//+");
  EXPECT_EQ(percent_decode("%e2%98%83%"), "\xE2\x98\x83%");
  EXPECT_EQ(percent_decode("%00"), std::string(1, '\0'));
  EXPECT_EQ(percent_encode("a b/?\xE2\x98\x83", PercentEncodeSet::kPath), "a%20b/%3F%E2%98%83");
  EXPECT_EQ(percent_encode("a b&=/+", PercentEncodeSet::kComponent), "a%20b%26%3D%2F%2B");
  EXPECT_EQ(percent_encode("a'b", PercentEncodeSet::kQuery), "a'b");
  EXPECT_EQ(percent_encode("a'b", PercentEncodeSet::kSpecialQuery), "a%27b");
  // The form set encodes '~', '!' and the parentheses but not '*'.
  EXPECT_EQ(percent_encode("~!*()", PercentEncodeSet::kFormUrlencoded), "%7E%21*%28%29");
}

}  // namespace
}  // namespace keplux
