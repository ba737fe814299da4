// How `request` shows a sanitised answer: the header block of --include, and the one-line JSON
// object of --json. Pure; the caller writes the text.
#pragma once

#include <optional>
#include <string>

#include "platform/result.h"
#include "request/redaction_response.h"

namespace keplux {

// "HTTP STATUS", one "name: value" line per shown header, then an empty line.
std::string response_head_text(const SanitizedResponse& response);

// The compact JSON object of --json with its line feed: body (the sanitised document, the text,
// or bodyBase64 when the text isn't UTF-8; none when it went to `output_file`), headers, ok,
// outputFile, privateResponseFile, redacted and status, in that (ascending) order.
Result<std::string> response_json_line(const SanitizedResponse& response,
                                       const std::optional<std::string>& output_file);

}  // namespace keplux
