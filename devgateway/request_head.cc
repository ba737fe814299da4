/*
 * Validates the raw head of an HTTP/1.0 or 1.1 request before anything else reads it, and turns
 * refusals into complete replies. check_request_head splits the head on CR LF and checks the
 * request line. It then gathers the Host, Content-Length, Transfer-Encoding and Expect fields,
 * rules on body framing, and checks the Host value last. The first failure is returned as a
 * HeadRefusal, and the caller's BodyFraming is filled only when every check passes. refusal_reply
 * renders any HeadRefusal as a JSON error reply that closes the connection.
 */
#include "request_head.h"

#include <nlohmann/json.hpp>

#include <vector>

namespace keplux::devgw {
namespace {

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!is_token_char(c)) return false;
  }
  return true;
}

// Field values: visible bytes, spaces and tabs, and bytes of 0x80 and above; no other controls.
bool is_field_value(std::string_view s) {
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    // Tab is the only control byte let through, and DEL is refused; an empty value passes.
    if ((u < 0x20 && c != '\t') || u == 0x7f) return false;
  }
  return true;
}

// Strips only spaces and tabs at the two ends; white space inside the value stays.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Folds only ASCII A to Z, so bytes of 0x80 and above must match exactly.
bool equals_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

HeadRefusal bad(std::string message) { return HeadRefusal{400, "bad_request", std::move(message)}; }

// The Host value: one of the names the command line treats as loopback, with our port. A
// browser tricked by DNS rebinding sends the attacker's name here, and must not get through.
std::optional<HeadRefusal> check_host(std::string_view host, uint16_t port) {
  std::string_view name = host;
  std::string_view port_text;
  // A bracketed literal keeps its brackets, so [::1]:8080 gives name [::1] and port text 8080;
  // anything after the bracket other than a colon is malformed.
  if (host.starts_with('[')) {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return bad("The Host header is malformed");
    name = host.substr(0, close + 1);
    std::string_view rest = host.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return bad("The Host header is malformed");
      port_text = rest.substr(1);
    }
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    name = host.substr(0, colon);
    port_text = host.substr(colon + 1);
  }
  if (name.empty() || name.find_first_of(" \t,/@") != std::string_view::npos) {
    return bad("The Host header is malformed");
  }
  // No port means the default 80, so a bare localhost passes only on port 80; the text must match
  // exactly, so 08080 fails.
  bool port_ok = port_text.empty() ? port == 80 : port_text == std::to_string(port);
  bool name_ok = name == "127.0.0.1" || name == "[::1]" || equals_nocase(name, "localhost");
  if (!name_ok || !port_ok) {
    return HeadRefusal{421, "misdirected_request",
                       "This gateway answers only to localhost, 127.0.0.1 or [::1] with its "
                       "own port"};
  }
  return std::nullopt;
}

}  // namespace

bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

std::optional<HeadRefusal> check_request_head(std::string_view head, uint16_t port,
                                              BodyFraming* framing) {
  // Checked before any parsing, so an oversized head gets 431 even when it is also malformed.
  if (head.size() > kMaxRequestHead) {
    return HeadRefusal{431, "header_too_large", "The request head is too large"};
  }
  // Lines end in CR LF; a bare CR or LF elsewhere is refused, not guessed at.
  std::vector<std::string_view> lines;
  lines.reserve(16);
  while (!head.empty()) {
    size_t end = head.find("\r\n");
    if (end == std::string_view::npos) return bad("The request head is malformed");
    lines.push_back(head.substr(0, end));
    head.remove_prefix(end + 2);
  }
  // A good head ends in an empty line, as in GET / HTTP/1.1, Host: x, then the empty string. Fewer
  // than two lines or a non-empty last one means the blank line is missing, and it is dropped once
  // checked.
  if (lines.size() < 2 || !lines.back().empty()) return bad("The request head is malformed");
  lines.pop_back();
  // Splitting on CR LF leaves any lone CR or LF inside a line, where this loop catches it.
  for (std::string_view line : lines) {
    // Two scans of the line: find_first_of looks each byte up in the set on its own.
    if (line.find('\r') != std::string_view::npos || line.find('\n') != std::string_view::npos) {
      return bad("The request head is malformed");
    }
  }

  // METHOD SP target SP HTTP/1.x
  std::string_view request_line = lines.front();
  if (request_line.size() > kMaxRequestLine) {
    return HeadRefusal{414, "uri_too_long", "The request line is too long"};
  }
  size_t sp1 = request_line.find(' ');
  size_t sp2 = sp1 == std::string_view::npos ? sp1 : request_line.find(' ', sp1 + 1);
  // Exactly two spaces are allowed, and an npos sp1 carries through to sp2. Double spaces leave an
  // empty target, which is refused below.
  if (sp2 == std::string_view::npos || request_line.find(' ', sp2 + 1) != std::string_view::npos) {
    return bad("The request line is malformed");
  }
  std::string_view method = request_line.substr(0, sp1);
  std::string_view target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = request_line.substr(sp2 + 1);
  if (!is_token(method) || target.empty() || !is_field_value(target) ||
      target.find('\t') != std::string_view::npos) {
    return bad("The request line is malformed");
  }
  if (version != "HTTP/1.1" && version != "HTTP/1.0") {
    return bad("Only HTTP/1.1 and HTTP/1.0 are spoken here");
  }

  std::optional<std::string_view> host;
  int hosts = 0;
  int lengths = 0;
  int codings = 0;
  bool expect = false;
  std::string_view length;
  std::string_view coding;
  // Repeated fields are counted rather than refused here, so the rules below can refuse
  // duplicates; only the last value is kept. Expect is noted by presence alone.
  for (size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    // A folded continuation line, or white space before the colon, hides a field from one
    // reader and shows it to another.
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || !is_token(line.substr(0, colon))) {
      return bad("A header line is malformed");
    }
    std::string_view name = line.substr(0, colon);
    std::string_view value = trim(line.substr(colon + 1));
    if (!is_field_value(value)) return bad("A header value holds control characters");
    if (equals_nocase(name, "host")) {
      ++hosts;
      host = value;
    } else if (equals_nocase(name, "content-length")) {
      ++lengths;
      length = value;
    } else if (equals_nocase(name, "transfer-encoding")) {
      ++codings;
      coding = value;
    } else if (equals_nocase(name, "expect")) {
      expect = true;
    }
  }

  // Body framing, as RFC 9112 section 6.3 has it: anything ambiguous is an error.
  if (lengths > 0 && codings > 0) {
    return bad("Send either Content-Length or Transfer-Encoding, not both");
  }
  if (lengths > 1) return bad("Send one Content-Length");
  // At most 18 digits keeps the value below 10^18, well inside unsigned long long, so the stoull
  // call below cannot overflow; signs and empty values are refused.
  if (lengths == 1 && (length.empty() || length.size() > 18 ||
                       length.find_first_not_of("0123456789") != std::string_view::npos)) {
    return bad("The Content-Length is not a number");
  }
  // Only a single field naming chunked alone passes, so a list such as gzip, chunked is refused.
  if (codings > 1 || (codings == 1 && !equals_nocase(coding, "chunked"))) {
    return bad("Only the chunked transfer coding is accepted");
  }
  if (codings == 1 && version == "HTTP/1.0") {
    return bad("HTTP/1.0 has no transfer codings");
  }

  // Host is checked after framing, so a request that is both misframed and misdirected gets 400,
  // not 421.
  if (hosts != 1 || !host) return bad("Send exactly one Host header");
  if (std::optional<HeadRefusal> refusal = check_host(*host, port)) return refusal;
  // The caller may pass null to get only the verdict; with no Content-Length the length is zero.
  if (framing != nullptr) {
    framing->content_length = lengths == 1 ? std::stoull(std::string(length)) : 0;
    framing->chunked = codings == 1;
    framing->expect = expect;
  }
  return std::nullopt;
}

std::string refusal_reply(const HeadRefusal& refusal) {
  std::string body =
      nlohmann::json{{"error", refusal.code}, {"message", refusal.message}}.dump() + "\n";
  // 400 and any status not listed fall back to Bad Request.
  const char* reason = "Bad Request";
  switch (refusal.status) {
    case 408: reason = "Request Timeout"; break;
    case 414: reason = "URI Too Long"; break;
    case 421: reason = "Misdirected Request"; break;
    case 431: reason = "Request Header Fields Too Large"; break;
    case 503: reason = "Service Unavailable"; break;
    default: break;
  }
  std::string reply = "HTTP/1.1 " + std::to_string(refusal.status) + " " + reason + "\r\n";
  reply += "Content-Type: application/json\r\nCache-Control: no-store\r\nConnection: close\r\n";
  // The length counts the body with its trailing newline.
  reply += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  reply += body;
  return reply;
}

}  // namespace keplux::devgw
