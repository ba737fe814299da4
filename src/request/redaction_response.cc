// Response sanitising for `request`: a header pass, a body pass, then the private capture.
#include "request/redaction_response.h"

#include <exception>

#include "platform/ascii.h"
#include "platform/base64.h"
#include "secrets/content_coding.h"
#include "secrets/credential.h"
#include "secrets/redaction.h"
#include "secrets/redaction_parse.h"
#include "request/redaction_stream.h"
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

// The received body shown as it is: taken over, unless a hidden header means the capture
// still needs it.
void keep_body(SanitizedResponse& out, std::string& body) {
  if (out.redacted) {
    out.display_body = body;
  } else {
    out.display_body = std::move(body);
  }
}

// Whether a body that isn't JSON must be hidden whole. A body the caller asked to have
// compressed (its own Accept-Encoding) is checked as it reads once decoded: a key would
// otherwise pass hidden inside the compressed bytes and appear after `| gunzip`. One in a coding
// we can't decode can't be vouched for, so it is hidden as well; the private capture keeps it.
bool hide_plain_body(const ResponseHeaders& headers, std::string_view body,
                     std::string_view own_key) {
  std::string codings;
  for (const auto& [name, value] : headers) {
    if (ascii_lowercase(name) != "content-encoding") continue;
    if (!codings.empty()) codings += ',';
    codings += value;
  }
  return check_coded_body(codings, body, own_key) != CodedBody::kClean;
}

// Hides the whole document: it can't be walked, or something in it (a member name, say) is
// still a credential after the walk.
Result<void> hide_whole(SanitizedResponse& out) {
  try {
    out.display_body = nlohmann::json(kRedactedSavedPrivately).dump();
  } catch (const std::exception&) {
    return fail(kCannotPrepare);
  }
  out.document_json.emplace();  // the display body itself
  out.redacted = true;
  return {};
}

// The tree-based way, kept for documents whose members would have to be moved too often to be
// put in order in one pass.
Result<void> sanitize_json_tree(std::string& body, std::string_view own_key,
                                SanitizedResponse& out) {
  auto parsed = parse_response_json(body);
  if (!parsed) return fail(parsed.error());
  if (!*parsed) return fail(kCannotInspect);  // the one-pass reader read it as JSON
  if ((*parsed)->too_deep) return hide_whole(out);
  const bool replaced = redact_json((*parsed)->document, own_key);
  const bool rewrite = replaced || (*parsed)->repeated_names;
  try {
    out.document_json = (*parsed)->document.dump();
  } catch (const std::exception&) {
    return fail(rewrite ? kCannotPrepare : kCannotInspect);
  }
  if (contains_credential(*out.document_json, own_key) ||
      (!rewrite && contains_credential(body, own_key))) {
    return hide_whole(out);
  }
  if (rewrite) {
    out.display_body = std::move(*out.document_json);
    out.document_json.emplace();
    out.redacted = true;
  } else {
    keep_body(out, body);
  }
  return {};
}

// The JSON body after redaction: `document_json`, `display_body` and whether it was changed.
Result<void> sanitize_json_body(RedactedJson redacted, std::string& body,
                                std::string_view own_key, SanitizedResponse& out) {
  // Too deep to walk or to write back safely: show nothing of it.
  if (redacted.too_deep) return hide_whole(out);
  if (redacted.costly) return sanitize_json_tree(body, own_key, out);
  // A repeated member name means the received bytes hold values the document lost; they were
  // never checked, so the received bytes are not shown.
  const bool rewrite = redacted.replaced || redacted.repeated_names;
  // Whole-document check: catches credentials in member names, which the walk leaves alone.
  // Shown unchanged, the received bytes are checked too (they differ from the compact form in
  // layout only), so nothing shown escapes the test.
  if (contains_credential(redacted.compact, own_key) ||
      (!rewrite && contains_credential(body, own_key))) {
    return hide_whole(out);
  }
  if (rewrite) {
    out.display_body = std::move(redacted.compact);
    out.document_json.emplace();
    out.redacted = true;
  } else {
    keep_body(out, body);
    out.document_json = std::move(redacted.compact);
  }
  return {};
}

}  // namespace

Result<std::string> response_capture_json(std::uint16_t status, const ResponseHeaders& headers,
                                          std::string_view body) {
  try {
    std::string out = "{\"bodyBase64\":\"";
    out.reserve(body.size() / 3 * 4 + 64 + headers.size() * 64);
    // In slices of a multiple of three bytes, which encode exactly as the whole does, so the
    // encoded body is never held twice.
    constexpr std::size_t kSlice = std::size_t{3} << 20;
    for (std::size_t at = 0; at < body.size(); at += kSlice) {
      out += base64_encode(body.substr(at, kSlice));
    }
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
                                            std::string body, std::string_view own_key,
                                            const StoragePaths& paths) {
  SanitizedResponse out;
  out.status = status;
  try {
    // Headers.
    auto shown = sanitize_headers(headers, own_key, out.redacted);
    if (!shown) return fail(shown.error());
    out.headers = std::move(*shown);

    // Body: JSON is walked; anything else is shown whole or hidden whole.
    auto parsed = redact_response_json(body, own_key);
    if (!parsed) return fail(parsed.error());
    if (*parsed) {
      if (auto done = sanitize_json_body(std::move(**parsed), body, own_key, out); !done) {
        return fail(done.error());
      }
    } else if (hide_plain_body(headers, body, own_key)) {
      out.display_body = std::string(kRedactedSavedPrivately) + "\n";
      out.redacted = true;
    } else {
      keep_body(out, body);
    }
  } catch (const std::exception&) {
    // Copies of up to 64 MiB bodies can run out of memory.
    return fail(kCannotPrepare);
  }
  if (!out.redacted) return out;

  // Private capture of everything as received.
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
