/*
 * Tests parse_request_args and validate_api_path through tables of inputs. Error cases are
 * compared by their exact message, so both the check that fires and its wording are pinned.
 * Successful cases read back the parsed fields and the sandbox helpers, covering method defaults,
 * verbatim values, header trimming and the 64-header limit. Path cases list expected safe or
 * unsafe verdicts, including escapes, white space, URLs and the length limit.
 */
#include "request/request_args.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace keplux {
namespace {

// The texts are written out instead of taken from the header, so a change of wording fails the
// test.
constexpr const char* kUnsafe =
    "Use a safe /api/... path on the selected app; cross-origin URLs and ambiguous paths are "
    "refused";
constexpr const char* kManaged =
    "Authentication, routing, and transport headers are managed by Keplux; don't pass credentials";

// Taking a vector by value lets brace lists be passed, and the vector then converts to the span
// that parse_request_args takes.
Result<RequestOptions> parse(std::vector<std::string> args) { return parse_request_args(args); }

// Success maps to "ok", so a case that wrongly passes shows up as a mismatch against the expected
// message.
std::string error_of(std::vector<std::string> args) {
  auto got = parse(std::move(args));
  return got ? "ok" : got.error();
}

// Each case expects the first error the parser meets. The last case shows an unknown option
// reported before the --json/--include conflict.
TEST(RequestArgs, Errors) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{}, "Choose an app API path: keplux request /api/app11"},
      {{"--json"}, "Choose an app API path: keplux request /api/app11"},
      {{"/api/a", "/api/b"}, "Try keplux request --help for HTTP request options"},
      {{"/api/a", "--bogus"}, "Try keplux request --help for HTTP request options"},
      {{"/api/a", "-"}, "Try keplux request --help for HTTP request options"},
      {{"/api/a", "--data=x"}, "Try keplux request --help for HTTP request options"},
      {{"/api/a", "-iX", "GET"}, "Try keplux request --help for HTTP request options"},
      {{"/api/a", "-d", "x", "--data-binary", "y"}, "That request option was specified more than once"},
      {{"/api/a", "--json", "--json"}, "That request option was specified more than once"},
      {{"/api/a", "-X"}, "That request option needs a value"},
      {{"/api/a", "--app", ""}, "That request option needs a value"},
      {{"/api/a", "-X", "get"}, "Choose an uppercase HTTP method; CONNECT and TRACE are not supported"},
      {{"/api/a", "-X", "TRACE"}, "Choose an uppercase HTTP method; CONNECT and TRACE are not supported"},
      {{"/api/a", "-X", "CONNECT"}, "Choose an uppercase HTTP method; CONNECT and TRACE are not supported"},
      {{"/api/a", "-X", std::string(33, 'A')}, "Choose an uppercase HTTP method; CONNECT and TRACE are not supported"},
      {{"/api/a", "-o", ""}, "Choose a new output filename; omit --output for stdout"},
      {{"/api/a", "-o", "-"}, "Choose a new output filename; omit --output for stdout"},
      {{"/api/a", "--max-time", "0"}, "Timeout must be 1–3600 seconds"},
      {{"/api/a", "--max-time", "3601"}, "Timeout must be 1–3600 seconds"},
      {{"/api/a", "--max-time", "-5"}, "Timeout must be 1–3600 seconds"},
      {{"/api/a", "--max-time", "1.5"}, "Timeout must be 1–3600 seconds"},
      {{"/api/a", "--max-time", "+"}, "Timeout must be 1–3600 seconds"},
      {{"/api/a", "--max-time", "99999999999999999999999"}, "Timeout must be 1–3600 seconds"},
      {{"/api/a", "--session", "a b"}, "Session names use 1–64 letters, digits, underscores, or hyphens"},
      {{"/api/a", "--base-url", "https://x.example/api"},
       "The base URL must be an HTTP(S) origin without credentials, a path, query, or fragment"},
      {{"/api/a", "--json", "-i"}, "--json already includes response headers; omit --include"},
      {{"/api/a", "-H", "NoColon"}, "Headers use Name: value"},
      {{"/api/a", "-H", "Bad Name: x"}, "Invalid HTTP header name"},
      {{"/api/a", "-H", ": x"}, "Invalid HTTP header name"},
      {{"/api/a", "-H", "X-Ok: a\x01" "b"}, "Invalid HTTP header value"},
      {{"/api/a", "-H", "Host: example.com"}, kManaged},
      {{"/api/a", "-H", "AUTHORIZATION: Bearer x"}, kManaged},
      {{"/api/a", "-H", "X-Keplux-Token: x"}, kManaged},
      {{"/api/a", "-H", "X-Forwarded-For: 1.2.3.4"}, kManaged},
      {{"/api/a", "-H", "Forwarded: for=x"}, kManaged},
      {{"/api/a", "-H", "X-A: " + std::string(8200, 'a')}, "Too many or oversized request headers"},
      // The path is checked after every option was read.
      {{"/api/a b"}, kUnsafe},
      {{"/api/a", "--json", "-i", "--bogus"}, "Try keplux request --help for HTTP request options"},
  };
  for (const Case& c : cases) {
    std::string joined;
    // Brackets around each argument make empty strings and spaces visible in a failure message.
    for (auto& a : c.args) joined += " [" + a + "]";
    EXPECT_EQ(error_of(c.args), c.want) << joined;
  }
}

TEST(RequestArgs, MethodsHeadersAndValues) {
  // Neither -X nor -d is given here, and the method comes back as GET.
  auto get = parse({"/api/app11/capacity"});
  ASSERT_TRUE(get);
  EXPECT_EQ(get->method, "GET");

  auto post = parse({"/api/app11/messages", "-d", "hi"});
  ASSERT_TRUE(post);
  EXPECT_EQ(post->method, "POST");
  EXPECT_EQ(post->data, "hi");

  // Options may come before the path. "@value.json" is reported as the body file without its '@'.
  auto put = parse({"-X", "PUT", "/api/p10/k", "--data-binary", "@value.json"});
  ASSERT_TRUE(put);
  EXPECT_EQ(put->method, "PUT");
  EXPECT_EQ(request_body_file(*put), "value.json");

  auto propfind = parse({"/api/a", "-X", "PROPFIND"});
  ASSERT_TRUE(propfind);
  EXPECT_EQ(propfind->method, "PROPFIND");

  // Values are the next argument verbatim, even when they start with '-'.
  auto dashed = parse({"/api/a", "-d", "-X", "--max-time", "+10", "-o", "out/-file"});
  ASSERT_TRUE(dashed);
  EXPECT_EQ(dashed->data, "-X");
  EXPECT_EQ(dashed->max_time, 10);
  EXPECT_EQ(request_output_folder(*dashed), "out");
  auto padded = parse({"/api/a", "--max-time", "0010", "-o", "file"});
  ASSERT_TRUE(padded);
  EXPECT_EQ(padded->max_time, 10);
  EXPECT_EQ(request_output_folder(*padded), ".");
  EXPECT_EQ(request_body_file(*padded), std::nullopt);

  auto stdin_body = parse({"/api/a", "-d", "@-"});
  ASSERT_TRUE(stdin_body);
  EXPECT_EQ(request_body_file(*stdin_body), std::nullopt);

  // Spaces and tabs around the name and value are trimmed, both "x-twice" entries are kept, and an
  // empty value is allowed.
  auto headers = parse({"/api/a", "-H", "  X-Twice :  one ", "-H", "x-twice: two",
                        "-H", "x-forwarded: ok", "-H", "Accept:"});
  ASSERT_TRUE(headers);
  std::vector<std::pair<std::string, std::string>> want = {
      {"x-twice", "one"}, {"x-twice", "two"}, {"x-forwarded", "ok"}, {"accept", ""}};
  EXPECT_EQ(headers->headers, want);

  // Exactly 64 headers pass; the 65th is refused with the size message.
  std::vector<std::string> many = {"/api/a"};
  for (int i = 0; i < 64; ++i) {
    many.push_back("-H");
    many.push_back("X-N: " + std::to_string(i));
  }
  EXPECT_TRUE(parse(many));
  many.push_back("-H");
  many.push_back("X-N: 64");
  EXPECT_EQ(error_of(many), "Too many or oversized request headers");
}

// Each path is checked on its own and compared with its expected verdict. Escaped separators and
// dot segments are refused, while escapes in the query are allowed. Only lowercase scheme URLs
// with a path pass.
TEST(ApiPath, SafeAndUnsafe) {
  struct Case {
    std::string path;
    bool safe;
  } cases[] = {
      {"/api/app11", true},
      {"/api/app11/messages?limit=5&q=%zz", true},
      {"/api/p10/caf%C3%A9", true},
      {"/api/a%2Fb", false},
      {"/api/%2e%2e/x", false},
      {"/api/%2E/x", false},
      {"/api/a%25b", false},
      {"/api/a%3Fb", false},
      {"/api/./x", false},
      {"/api/../x", false},
      {"//api/x", false},
      {"/api/x#y", false},
      {"/api/a\\b", false},
      {"/api/a b", false},
      {"/api/a?q=a b", false},
      {"/api/a\u00a0b", false},
      {"/api/a\u3000b", false},
      {"/api/a\u0085b", false},
      {"/api/a\tb", false},
      {"/api/%zz", false},
      {"/api/%4", false},
      {"/api/%", false},
      {"/api/%00", false},
      {"/api/%C2%85", false},
      {"/api/%ff", false},
      {"/api/\xff", false},
      {"api/x", false},
      {"", false},
      {"https://app.example/api/x", true},
      {"http://app.example/api/x?y=1", true},
      {"https://app.example", false},
      {"https://app.example//api", false},
      {"HTTPS://app.example/api", false},
      // Slashes after "://" begin what this check reads as the path, while the URL parser skips
      // them and finds the host after them: the check still covers every segment the request
      // will carry, the host's own included.
      {"https:///app.example/api/x", true},
      {"https:///app.example/api/%2e%2e/x", false},
      {"/api//x", true},
      {"/" + std::string(16383, 'a'), true},
      {"/" + std::string(16384, 'a'), false},
  };
  // The path itself is printed on failure, which shows which entry in the table disagreed.
  for (const Case& c : cases) EXPECT_EQ(validate_api_path(c.path), c.safe) << c.path;
}

}  // namespace
}  // namespace keplux
