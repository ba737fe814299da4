#include "request/redaction_response.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/base64.h"
#include "secrets/credential.h"
#include "support/compressed.h"
#include "support/files.h"
#include "support/temp_tree.h"

namespace keplux {
namespace {

const std::string kKey = "kpx01.abcxyz234567.ABCXYZabcxyz0123456789-_ABCDEFGHIJKLMNOPQRS";
const std::string kOwn = "kpx01.zzzzzz777777.ownOWNown0123456789-_ownOWNownOWNownOWNownOW";

// A private data directory of its own per test, removed afterwards.
class Storage {
 public:
  const StoragePaths& paths() const { return paths_; }
  std::vector<std::filesystem::path> files() const {
    return test::files_starting_with(paths_.data_dir, "");
  }

 private:
  test::TempTree tree_;
  StoragePaths paths_ = tree_.paths();
};

using test::read_file;

// Nothing shown may carry the key or anything shaped like a credential.
void expect_nothing_shown(const SanitizedResponse& response, const std::string& label) {
  for (const auto& [name, value] : response.headers) {
    EXPECT_FALSE(contains_credential(name, kOwn)) << label << ": a header name";
    EXPECT_FALSE(contains_credential(value, kOwn)) << label << ": header " << name;
  }
  EXPECT_FALSE(contains_credential(response.display_body, kOwn)) << label;
}

TEST(RedactionResponseTest, Headers) {
  struct Case {
    std::string label;
    std::string name;
    std::string value;
    std::string shown_name;
    std::string shown_value;
  };
  const std::vector<Case> cases = {
      {"csrf token by name", "X-Csrf-Token", "abc", "x-csrf-token", "[redacted]"},
      {"cookie by name", "Set-Cookie", "sid=1", "set-cookie", "[redacted]"},
      {"own key under an innocent name", "x-trace", "id=" + kOwn + ";", "x-trace", "[redacted]"},
      {"shaped key under an innocent name", "Link", "<" + kKey + ">", "link", "[redacted]"},
      {"hidden values need not be printable", "Authorization", "\x01\xff", "authorization",
       "[redacted]"},
      {"own key in an innocent name", "X-" + kOwn, "1", "[redacted]", "[redacted]"},
      {"shaped key in a name", kKey + "-Trace", "1", "[redacted]", "[redacted]"},
  };
  for (const Case& c : cases) {
    Storage storage;
    auto result = sanitize_response(200, {{"Content-Type", "application/json"}, {c.name, c.value}},
                                    "{}", kOwn, storage.paths());
    ASSERT_TRUE(result.has_value()) << c.label << ": " << result.error();
    const ResponseHeaders expected = {{"content-type", "application/json"},
                                      {c.shown_name, c.shown_value}};
    EXPECT_EQ(result->headers, expected) << c.label;
    EXPECT_TRUE(result->redacted) << c.label;
    EXPECT_EQ(result->display_body, "{}") << c.label;
    EXPECT_TRUE(result->capture_path.has_value()) << c.label;
    expect_nothing_shown(*result, c.label);
  }
}

TEST(RedactionResponseTest, UnprintableHeadersFailAndWriteNothing) {
  struct Case {
    std::string label;
    std::string name;
    std::string value;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"tab and visible ASCII", "X-Note", "a\tb ~!", true},
      {"empty value", "X-Empty", "", true},
      {"control byte", "X-Note", "a\x1b[31m", false},
      {"delete", "X-Note", "a\x7f", false},
      {"UTF-8", "X-Note", "caf\xc3\xa9", false},
      {"line feed", "X-Note", "a\nb", false},
      {"escape in the name", "X-\x1b[2J", "v", false},
      {"space in the name", "X Note", "v", false},
      {"empty name", "", "v", false},
  };
  for (const Case& c : cases) {
    Storage storage;
    // A credential in the body would otherwise cause a capture.
    auto result = sanitize_response(200, {{"X-Api-Key", "k"}, {c.name, c.value}}, kKey, kOwn,
                                    storage.paths());
    EXPECT_EQ(result.has_value(), c.ok) << c.label;
    if (!c.ok) {
      EXPECT_EQ(result.error(), "Response headers were not printable") << c.label;
      EXPECT_TRUE(storage.files().empty()) << c.label;
    }
  }
}

TEST(RedactionResponseTest, Bodies) {
  const std::string shape61 = kKey.substr(0, 61);
  std::string upper_middle = kKey;
  upper_middle[8] = 'X';
  const std::string deep = std::string(600, '[') + std::string(600, ']');
  // Too many out-of-order levels to sort in one pass: read as a tree instead.
  std::string costly = "\"" + std::string(20000, 'x') + "\"";
  for (int i = 0; i < 400; ++i) costly = "{\"b\":" + costly + ",\"a\":1}";
  const std::string costly_compact = nlohmann::json::parse(costly).dump();
  struct Case {
    std::string label;
    std::string body;
    std::string display;
    bool redacted;
    std::string document;  // compact; empty when the body is not JSON
  };
  const std::vector<Case> cases = {
      {"JSON with nothing to hide keeps its bytes", "{ \"b\" : 1,\n  \"a\": [ ] }\n",
       "{ \"b\" : 1,\n  \"a\": [ ] }\n", false, R"({"a":[],"b":1})"},
      {"secret member with null", R"({"password": null})", R"({"password": null})", false,
       R"({"password":null})"},
      {"secret member with a number", R"({"password": 12345, "n": 1.5})",
       R"({"n":1.5,"password":"[redacted]"})", true, R"({"n":1.5,"password":"[redacted]"})"},
      {"secret-named object", R"({"tokens": {"a": "b"}})", R"({"tokens":"[redacted]"})", true,
       R"({"tokens":"[redacted]"})"},
      {"private-key line in a note", R"({"note": "-----BEGIN RSA PRIVATE KEY-----\nMII"})",
       R"({"note":"[redacted]"})", true, R"({"note":"[redacted]"})"},
      {"escaped key is still a key", R"({"a": "kpx01\u002e)" + kKey.substr(6) + R"("})",
       R"({"a":"[redacted]"})", true, R"({"a":"[redacted]"})"},
      {"credential only in a member name", R"({")" + kKey + R"(": 1})",
       R"("[redacted: response saved privately]")", true,
       R"("[redacted: response saved privately]")"},
      {"own key only in a member name", R"({"x": {")" + kOwn + R"(": null}})",
       R"("[redacted: response saved privately]")", true,
       R"("[redacted: response saved privately]")"},
      {"repeated name hides an earlier secret", R"({"password": "hunter2", "password": null})",
       R"({"password":null})", true, R"({"password":null})"},
      {"costly to order", costly, costly, false, costly_compact},
      {"too deep to walk", deep, R"("[redacted: response saved privately]")", true,
       R"("[redacted: response saved privately]")"},
      {"plain text with a key", "token=" + kKey + "\n", "[redacted: response saved privately]\n",
       true, ""},
      {"plain text with the own key", "x" + kOwn, "[redacted: response saved privately]\n", true,
       ""},
      {"61 bytes of the shape", "token=" + shape61 + "\n", "token=" + shape61 + "\n", false, ""},
      {"upper case in the middle", upper_middle, upper_middle, false, ""},
      {"empty body", "", "", false, ""},
      {"bytes that are not UTF-8", std::string("\xff\xfe\0z", 4), std::string("\xff\xfe\0z", 4),
       false, ""},
      // A NUL byte never belongs to a JSON text, nor does what follows it.
      {"JSON, a NUL byte and more", std::string("{\"a\":1}\0{\"b\":2}", 15),
       std::string("{\"a\":1}\0{\"b\":2}", 15), false, ""},
      {"costly JSON, a NUL byte and more", costly + std::string(1, '\0') + "x",
       costly + std::string(1, '\0') + "x", false, ""},
  };
  for (const Case& c : cases) {
    Storage storage;
    auto result = sanitize_response(200, {}, c.body, kOwn, storage.paths());
    ASSERT_TRUE(result.has_value()) << c.label << ": " << result.error();
    EXPECT_EQ(result->display_body, c.display) << c.label;
    EXPECT_EQ(result->redacted, c.redacted) << c.label;
    EXPECT_EQ(result->capture_path.has_value(), c.redacted) << c.label;
    EXPECT_EQ(storage.files().size(), c.redacted ? 1u : 0u) << c.label;
    if (c.document.empty()) {
      EXPECT_EQ(result->document(), nullptr) << c.label;
    } else {
      ASSERT_NE(result->document(), nullptr) << c.label;
      EXPECT_EQ(*result->document(), c.document) << c.label;
    }
    expect_nothing_shown(*result, c.label);
  }
}

// A caller may ask for a compressed answer (its own Accept-Encoding); a key inside the
// compressed bytes would appear once they are decoded, so the body is checked as it decodes.
TEST(RedactionResponseTest, CompressedBodiesAreCheckedAsTheyDecode) {
  using test::compressed;
  using test::Wrap;
  const std::string hidden = "[redacted: response saved privately]\n";
  const std::string clean_gzip = compressed("<p>hello</p>", Wrap::kGzip);
  struct Case {
    std::string label;
    ResponseHeaders headers;
    std::string body;
    bool redacted;
  };
  const std::vector<Case> cases = {
      {"gzip with a key inside", {{"Content-Encoding", "gzip"}},
       compressed("token=" + kKey, Wrap::kGzip), true},
      {"deflate with the own key inside", {{"content-encoding", "deflate"}},
       compressed("x" + kOwn, Wrap::kZlib), true},
      {"raw deflate with a private key inside", {{"Content-Encoding", "deflate"}},
       compressed("-----BEGIN PRIVATE KEY-----\nMII", Wrap::kRaw), true},
      {"gzip with nothing to hide", {{"Content-Encoding", "gzip"}}, clean_gzip, false},
      {"a coding we can't decode", {{"Content-Encoding", "br"}}, "\x1b\x03", true},
      {"two codings", {{"Content-Encoding", "gzip"}, {"Content-Encoding", "gzip"}},
       compressed(clean_gzip, Wrap::kGzip), true},
      {"identity", {{"Content-Encoding", "identity"}}, "plain", false},
      {"the coding named without compressed bytes", {{"Content-Encoding", "gzip"}}, "plain",
       false},
  };
  for (const Case& c : cases) {
    Storage storage;
    auto result = sanitize_response(200, c.headers, c.body, kOwn, storage.paths());
    ASSERT_TRUE(result.has_value()) << c.label << ": " << result.error();
    EXPECT_EQ(result->redacted, c.redacted) << c.label;
    EXPECT_EQ(result->display_body, c.redacted ? hidden : c.body) << c.label;
    EXPECT_EQ(storage.files().size(), c.redacted ? 1u : 0u) << c.label;
  }
}

TEST(RedactionResponseTest, PrivateCaptureHoldsTheUntouchedResponse) {
  Storage storage;
  const std::string body = std::string("{\"managementKey\":\"") + kOwn + "\",\"bin\":\"\\u0000\"}";
  const ResponseHeaders headers = {
      {"Content-Type", "application/json"},
      {"X-Api-Key", kOwn},
      {"set-cookie", "a=1"},
      {"Set-Cookie", "b=\x01"},
  };
  auto result = sanitize_response(201, headers, body, kOwn, storage.paths());
  ASSERT_TRUE(result.has_value()) << result.error();
  ASSERT_TRUE(result->capture_path.has_value());
  EXPECT_EQ(result->status, 201);
  EXPECT_EQ(result->display_body, R"({"bin":"\u0000","managementKey":"[redacted]"})");
  expect_nothing_shown(*result, "capture");

  const std::filesystem::path path = *result->capture_path;
  EXPECT_EQ(path.parent_path(), storage.paths().data_dir);
  const std::string name = path.filename().string();
  EXPECT_TRUE(name.starts_with("request-response-") && name.ends_with(".json")) << name;
  EXPECT_EQ(name.size(), std::string("request-response-.json").size() + 32) << name;
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // Exact compact record: members in ascending order, names in lower case, every value as
  // received (the hidden ones included), duplicates kept in order.
  const std::string expected = "{\"bodyBase64\":\"" + base64_encode(body) +
                               "\",\"headers\":["
                               "{\"name\":\"content-type\",\"valueBase64\":\"" +
                               base64_encode("application/json") +
                               "\"},"
                               "{\"name\":\"x-api-key\",\"valueBase64\":\"" +
                               base64_encode(kOwn) +
                               "\"},"
                               "{\"name\":\"set-cookie\",\"valueBase64\":\"YT0x\"},"
                               "{\"name\":\"set-cookie\",\"valueBase64\":\"Yj0B\"}"
                               "],\"status\":201}";
  EXPECT_EQ(read_file(path), expected);
  EXPECT_EQ(base64_decode(nlohmann::json::parse(expected)["bodyBase64"].get<std::string>()), body);
}

// Only a header is hidden: the body is shown as it came and also kept whole in the capture
// (for a large body too, whose Base64 is written in slices).
TEST(RedactionResponseTest, HiddenHeaderStillCapturesTheWholeBody) {
  for (const std::string& body : {std::string("{ \"a\" : 1 }"), std::string("plain"),
                                 std::string(3 * 1024 * 1024 + 7, 'z')}) {
    Storage storage;
    auto result = sanitize_response(200, {{"X-Token", "t"}}, body, kOwn, storage.paths());
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(result->display_body, body);
    ASSERT_TRUE(result->capture_path.has_value());
    auto record = nlohmann::json::parse(read_file(*result->capture_path));
    EXPECT_EQ(base64_decode(record["bodyBase64"].get<std::string>()), body);
  }
}

TEST(RedactionResponseTest, CaptureFailureFailsTheResponse) {
  Storage storage;
  StoragePaths missing = storage.paths();
  missing.data_dir /= "missing";
  missing.data = PrivateDir();  // a directory that could not be opened
  auto result = sanitize_response(200, {}, "x" + kOwn, kOwn, missing);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().find(kOwn), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(missing.data_dir));

  // Nothing hidden, nothing written: the missing directory is never touched.
  EXPECT_TRUE(sanitize_response(200, {}, "plain", kOwn, missing).has_value());
}

}  // namespace
}  // namespace keplux
