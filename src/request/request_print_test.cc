/*
 * Pins the exact text of the --include header block and of the --json line for a document body,
 * quoted text, non-UTF-8 text and a body sent to a file.
 */
#include "request/request_print.h"

#include <gtest/gtest.h>

namespace keplux {
namespace {

// Every answer carries the same two headers, so one expected headers string serves each case.
SanitizedResponse answer(int status, std::string body, std::optional<std::string> document) {
  SanitizedResponse r;
  r.status = static_cast<std::uint16_t>(status);
  r.headers = {{"content-type", "application/json"}, {"x-api-key", "[redacted]"}};
  r.display_body = std::move(body);
  r.document_json = std::move(document);
  return r;
}

TEST(RequestPrint, HeaderBlock) {
  EXPECT_EQ(response_head_text(answer(201, "{}", "{}")),
            "HTTP 201\ncontent-type: application/json\nx-api-key: [redacted]\n\n");
}

TEST(RequestPrint, JsonLine) {
  const std::string headers =
      "\"headers\":[{\"name\":\"content-type\",\"value\":\"application/json\"},"
      "{\"name\":\"x-api-key\",\"value\":\"[redacted]\"}]";
  // The display body lists b before a and the document a before b; the expected line shows the
  // document is what goes out.
  SanitizedResponse hidden = answer(200, "{\"b\":1,\"a\":[]}", "{\"a\":[],\"b\":1}");
  hidden.redacted = true;
  hidden.capture_path = "/data/request-response-1.json";
  // 299 is the last status with ok true and 300 the first without; with an output file there is no
  // body member, and the path's invalid byte is replaced rather than failing.
  struct Case {
    SanitizedResponse response;
    std::optional<std::string> output;
    std::string want;
  } cases[] = {
      // The document itself, members in ascending order.
      {hidden, std::nullopt,
       "{\"body\":{\"a\":[],\"b\":1}," + headers +
           ",\"ok\":true,\"privateResponseFile\":\"/data/request-response-1.json\","
           "\"redacted\":true,\"status\":200}\n"},
      {answer(404, "not \"found\"", std::nullopt), std::nullopt,
       "{\"body\":\"not \\\"found\\\"\"," + headers + ",\"ok\":false,\"redacted\":false,\"status\":404}\n"},
      {answer(299, "\xff", std::nullopt), std::nullopt,
       "{\"bodyBase64\":\"/w==\"," + headers + ",\"ok\":true,\"redacted\":false,\"status\":299}\n"},
      {answer(300, "{}", "{}"), "out/file \xff.json",
       "{" + headers + ",\"ok\":false,\"outputFile\":\"out/file \xef\xbf\xbd.json\","
       "\"redacted\":false,\"status\":300}\n"},
  };
  for (const Case& c : cases) {
    auto line = response_json_line(c.response, c.output);
    ASSERT_TRUE(line) << line.error();
    EXPECT_EQ(*line, c.want);
  }
}

}  // namespace
}  // namespace keplux
