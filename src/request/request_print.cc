#include "request/request_print.h"

#include <exception>

#include "platform/base64.h"
#include "platform/utf8.h"

namespace keplux {
namespace {

// Paths given on the command line need not be UTF-8; JSON text must be.
std::string json_text(std::string_view text) {
  return nlohmann::json(std::string(text))
      .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string response_head_text(const SanitizedResponse& response) {
  std::string text = "HTTP " + std::to_string(response.status) + "\n";
  for (const auto& [name, value] : response.headers) {
    text += name;
    text += ": ";
    text += value;
    text += '\n';
  }
  text += '\n';
  return text;
}

Result<std::string> response_json_line(const SanitizedResponse& response,
                                       const std::optional<std::string>& output_file) {
  try {
    // Written member by member rather than through a JSON object, so that a 64 MiB document
    // is serialised once instead of being copied into the object first.
    std::string line = "{";
    if (!output_file) {
      if (const std::string* document = response.document()) {
        line += "\"body\":";
        line += *document;
      } else if (is_valid_utf8(response.display_body)) {
        line += "\"body\":";
        line += json_text(response.display_body);
      } else {
        line += "\"bodyBase64\":\"";
        line += base64_encode(response.display_body);
        line += '"';
      }
      line += ',';
    }
    line += "\"headers\":[";
    for (std::size_t i = 0; i < response.headers.size(); ++i) {
      if (i > 0) line += ',';
      line += "{\"name\":" + json_text(response.headers[i].first) +
              ",\"value\":" + json_text(response.headers[i].second) + "}";
    }
    line += "],\"ok\":";
    line += response.status >= 200 && response.status <= 299 ? "true" : "false";
    if (output_file) line += ",\"outputFile\":" + json_text(*output_file);
    if (response.capture_path) {
      line += ",\"privateResponseFile\":" + json_text(response.capture_path->string());
    }
    line += ",\"redacted\":";
    line += response.redacted ? "true" : "false";
    line += ",\"status\":" + std::to_string(response.status) + "}\n";
    return line;
  } catch (const std::exception&) {
    return fail("Couldn't prepare sanitized JSON");
  }
}

}  // namespace keplux
