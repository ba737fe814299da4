// The full treatment of an API response before `request` shows it: headers and body with
// recognised credentials hidden, and a private capture of the untouched response whenever
// anything was hidden.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/result.h"
#include "store/storage_paths.h"

namespace keplux {

// A header as received: name and raw value bytes, in the order the server sent them.
using ResponseHeaders = std::vector<std::pair<std::string, std::string>>;

struct SanitizedResponse {
  std::uint16_t status = 0;
  // Lower-case names; values as received or "[redacted]". Every byte is printable.
  ResponseHeaders headers;
  // Present when the body is JSON: the redacted document, or the string
  // "[redacted: response saved privately]" when it was hidden whole, in compact form with
  // members in ascending order (kept as text: a 64 MiB document as a tree costs ten times that).
  // Empty text when it is `display_body` itself, which is then not held twice; read it through
  // document().
  std::optional<std::string> document_json;
  // The bytes to print or save.
  std::string display_body;
  // Whether any header value or any part of the body was replaced.
  bool redacted = false;
  // The private `request-response-ID.json` holding the untouched response; set exactly when
  // `redacted` is true.
  std::optional<std::filesystem::path> capture_path;

  // The JSON document, or null when the body is not JSON.
  const std::string* document() const {
    if (!document_json) return nullptr;
    return document_json->empty() ? &display_body : &*document_json;
  }
};

// Hides secret-named and credential-bearing header values and credentials in the body, and
// writes the untouched response to a new private response file when anything was hidden.
// Fails with "Response headers were not printable" for a shown header that isn't printable
// ASCII (nothing is written then), with "Couldn't inspect response JSON" / "Couldn't prepare
// sanitized JSON" / "Couldn't prepare private response capture", or with the private-file
// messages of the response file.
// The body is taken over: shown unchanged, it becomes `display_body` without a copy.
Result<SanitizedResponse> sanitize_response(std::uint16_t status, const ResponseHeaders& headers,
                                            std::string body, std::string_view own_key,
                                            const StoragePaths& paths);

// The compact ResponseCapture record:
// {"bodyBase64":"…","headers":[{"name":"…","valueBase64":"…"},…],"status":N}
// Header names are written in lower case. Fails with "Couldn't prepare private response
// capture".
Result<std::string> response_capture_json(std::uint16_t status, const ResponseHeaders& headers,
                                          std::string_view body);

}  // namespace keplux
