// Response sanitising for `request`: a header pass, a body pass, then the private capture.
#include "request/redaction_response.h"

#include <exception>

#include "platform/ascii.h"
#include "platform/base64.h"
#include "secrets/credential.h"
#include "secrets/redaction.h"
#include "secrets/redaction_parse.h"
#include "store/recovery.h"

namespace keplux {
namespace {

constexpr char kNotPrintable[] = "Response headers were not printable";
constexpr char kCannotInspect[] = "Couldn't inspect response JSON";
constexpr char kCannotPrepare[] = "Couldn't prepare sanitized JSON";
constexpr char kCannotCapture[] = "Couldn't prepare private response capture";

// Header values are shown on terminals: only tab and visible ASCII plus space.
bool printable_value(std::string_view value) {
  for (unsigned char c : value) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

// Names are printed before ": " as well; a token never holds spaces, controls or a colon.
bool printable_name(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (c <= 0x20 || c > 0x7E || c == ':') return false;
  }
  return true;
}

// Header pass: every value either hidden or printable.
Result<ResponseHeaders> sanitize_headers(const ResponseHeaders& received, std::string_view own_key,
                                         bool& redacted) {
  ResponseHeaders shown;
  shown.reserve(received.size());
  for (const auto& [raw_name, value] : received) {
    std::string name = ascii_lowercase(raw_name);
    if (!printable_name(name)) return fail(kNotPrintable);
    // Key-shaped text is all token characters, so a name can carry a key as well as a value.
    if (contains_credential(raw_name, own_key) || contains_credential(name, own_key)) {
      name = std::string(kRedacted);
    }
    if (is_secret_name(name) || name == kRedacted || contains_credential(value, own_key)) {
      shown.emplace_back(std::move(name), std::string(kRedacted));
      redacted = true;
    } else if (printable_value(value)) {
      shown.emplace_back(std::move(name), value);
    } else {
      return fail(kNotPrintable);
    }
  }
  return shown;
}

// The JSON body after redaction: `document`, `display_body` and whether it was changed.
Result<void> sanitize_json_body(ParsedBody parsed, std::string_view body, std::string_view own_key,
                                SanitizedResponse& out) {
  const nlohmann::json hidden_whole(kRedactedSavedPrivately);
  auto hide_whole = [&]() -> Result<void> {
    try {
      out.display_body = hidden_whole.dump();
    } catch (const std::exception&) {
      return fail(kCannotPrepare);
    }
    out.document = hidden_whole;
    out.redacted = true;
    return {};
  };
  // Too deep to walk or to write back safely: show nothing of it.
  if (parsed.too_deep) return hide_whole();

  const bool replaced = redact_json(parsed.document, own_key);
  // A repeated member name means the received bytes hold values the document lost; they were
  // never checked, so the received bytes are not shown.
  const bool rewrite = replaced || parsed.repeated_names;
  std::string compact;
  try {
    compact = parsed.document.dump();
  } catch (const std::exception&) {
    return fail(rewrite ? kCannotPrepare : kCannotInspect);
  }
  // Whole-document check: catches credentials in member names, which the walk leaves alone.
  // Shown unchanged, the received bytes are checked too (they differ from the compact form in
  // layout only), so nothing shown escapes the test.
  if (contains_credential(compact, own_key) || (!rewrite && contains_credential(body, own_key))) {
    return hide_whole();
  }
  out.document = std::move(parsed.document);
  if (rewrite) {
    out.display_body = std::move(compact);
    out.redacted = true;
  } else {
    out.display_body = std::string(body);
  }
  return {};
}

}  // namespace

Result<std::string> response_capture_json(std::uint16_t status, const ResponseHeaders& headers,
                                          std::string_view body) {
  try {
    std::string out = "{\"bodyBase64\":\"";
    out.reserve(body.size() / 3 * 4 + 64 + headers.size() * 64);
    out += base64_encode(body);
    out += "\",\"headers\":[";
    for (std::size_t i = 0; i < headers.size(); ++i) {
      if (i > 0) out += ',';
      out += "{\"name\":";
      out += nlohmann::json(ascii_lowercase(headers[i].first)).dump();
      out += ",\"valueBase64\":\"";
      out += base64_encode(headers[i].second);
      out += "\"}";
    }
    out += "],\"status\":";
    out += std::to_string(status);
    out += '}';
    return out;
  } catch (const std::exception&) {
    return fail(kCannotCapture);
  }
}

Result<SanitizedResponse> sanitize_response(std::uint16_t status, const ResponseHeaders& headers,
                                            std::string_view body, std::string_view own_key,
                                            const StoragePaths& paths) {
  SanitizedResponse out;
  out.status = status;
  try {
    // 1. Headers.
    auto shown = sanitize_headers(headers, own_key, out.redacted);
    if (!shown) return fail(shown.error());
    out.headers = std::move(*shown);

    // 2. Body: JSON is walked; anything else is shown whole or hidden whole.
    auto parsed = parse_response_json(body);
    if (!parsed) return fail(parsed.error());
    if (*parsed) {
      if (auto done = sanitize_json_body(std::move(**parsed), body, own_key, out); !done) {
        return fail(done.error());
      }
    } else if (contains_credential(body, own_key)) {
      out.display_body = std::string(kRedactedSavedPrivately) + "\n";
      out.redacted = true;
    } else {
      out.display_body = std::string(body);
    }
  } catch (const std::exception&) {
    // Copies of up to 64 MiB bodies can run out of memory.
    return fail(kCannotPrepare);
  }
  if (!out.redacted) return out;

  // 3. Private capture of everything as received.
  auto reserved = reserve_response_file(paths, ResponseFileKind::RequestResponse);
  if (!reserved) return fail(reserved.error());
  auto capture = response_capture_json(status, headers, body);
  if (!capture) return fail(capture.error());
  if (auto written = write_response_file(reserved->file, *capture); !written) {
    return fail(written.error());
  }
  out.capture_path = std::move(reserved->path);
  return out;
}

}  // namespace keplux
