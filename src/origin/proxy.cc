#include "origin/proxy.h"

#include <algorithm>
#include <array>

#include "secrets/content_coding.h"
#include "platform/base64.h"
#include "platform/url.h"
#include "secrets/credential.h"

namespace keplux {
namespace {

constexpr std::size_t kMaxBodyBase64Chars = 1400000;
constexpr std::size_t kMaxRequestHeaders = 64;
constexpr std::size_t kMaxResponseHeaders = 64;
constexpr std::size_t kMaxResponseHeaderBytes = 32768;

constexpr std::string_view kUnavailable = "The local HTTP service isn't available.";
constexpr std::string_view kIncomplete =
    "The backend response exceeds Origin's 1 MiB limit or was incomplete.";
constexpr std::string_view kTooManyHeaders = "Too many backend response headers.";
constexpr std::string_view kExposesCredential =
    "The backend response appears to expose a private credential.";

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool is_allowed_method(std::string_view method) {
  static constexpr std::array<std::string_view, 7> kMethods = {"GET",    "HEAD",    "POST", "PUT",
                                                               "DELETE", "OPTIONS", "PATCH"};
  return std::find(kMethods.begin(), kMethods.end(), method) != kMethods.end();
}

bool is_visible_ascii(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    return c == '\t' || (c >= 0x20 && c <= 0x7E);
  });
}

// Where the request goes: the target's loopback host and port, and as the request target the
// target's path without its trailing slashes, a slash and the remainder (re-encoded as a path
// must be), and the relayed query when there was one.
struct UpstreamTarget {
  std::string host;
  std::uint16_t port = 80;
  std::string target;
};
std::optional<UpstreamTarget> upstream_target(Url url, std::string_view remainder,
                                              const std::optional<std::string>& query) {
  if (!url.host) return std::nullopt;
  std::string path = url.pathname();
  while (path.ends_with('/')) path.pop_back();
  path += '/';
  path += remainder;
  if (!url.set_pathname(path)) return std::nullopt;
  UpstreamTarget out{*url.host, url.port.value_or(80), url.pathname()};
  if (query) {
    out.target += '?';
    out.target += percent_encode(*query, PercentEncodeSet::kSpecialQuery);
  }
  return out;
}

// Copies the relayed headers that may reach the service, or the refusal.
std::optional<OriginResponse> copy_request_headers(const RelayHeaders& headers,
                                                   std::string_view key, HeaderList& out) {
  if (headers.count > kMaxRequestHeaders) return error_response(431, "Too many request headers.");
  // In the order they came: the first pair holding the key, or the first element that isn't a
  // pair, decides the refusal.
  for (const Header& header : headers.pairs) {
    if (header.value.find(key) != std::string::npos) {
      return error_response(403, "Control credentials aren't application data.");
    }
    std::string name = ascii_lower(header.name);
    if (is_dropped_header(name)) continue;
    // The answer's credential check reads the body it gets. A part of a body can hold the
    // inside of a key without the lines that mark it as one; so the service always sends the
    // whole body, which is checked whole (a whole answer is a valid one to a range request).
    if (name == "range" || name == "if-range") continue;
    if (name == "accept-encoding") {
      // Only codings whose text the answer's credential check can read.
      out.push_back(Header{header.name, readable_accept_encoding(header.value)});
      continue;
    }
    out.push_back(header);
  }
  if (headers.malformed) return error_response(400, "Invalid request headers.");
  return std::nullopt;
}

// The service's answer as it arrives: headers screened on the head, the body bounded.
struct Upstream {
  std::string_view key;
  std::optional<OriginResponse> refusal;
  HeaderList kept;
  std::string body;
  bool over_limit = false;

  // The headers that may pass, names in lower case, grouped by name in the order each name
  // first appeared.
  bool take_head(const ResponseHead& head) {
    HeaderList lowered;
    lowered.reserve(head.headers.size());
    std::vector<std::size_t> first;  // for each of `lowered`, the first one of its name
    first.reserve(head.headers.size());
    for (const Header& h : head.headers) {
      std::string name = ascii_lower(h.name);
      if (is_dropped_header(name) || !is_visible_ascii(h.value)) continue;
      if (contains_credential(h.value, key)) {
        refusal = error_response(502, kExposesCredential);
        return false;
      }
      std::size_t earlier = 0;
      while (earlier < lowered.size() && lowered[earlier].name != name) ++earlier;
      first.push_back(earlier);
      lowered.push_back(Header{std::move(name), h.value});
    }
    std::size_t bytes = 0;
    kept.reserve(lowered.size());
    for (std::size_t i = 0; i < lowered.size(); ++i) {
      if (first[i] != i) continue;  // went out with the first of its name
      for (std::size_t j = i; j < lowered.size(); ++j) {
        if (first[j] != i) continue;
        bytes += lowered[j].name.size() + lowered[j].value.size();
        kept.push_back(std::move(lowered[j]));
      }
    }
    if (kept.size() > kMaxResponseHeaders || bytes > kMaxResponseHeaderBytes) {
      refusal = error_response(502, kTooManyHeaders);
      return false;
    }
    return true;
  }

  bool take_body(std::string_view bytes) {
    if (body.size() + bytes.size() > kOriginBodyLimit) {
      over_limit = true;
      return false;
    }
    body.append(bytes);
    return true;
  }
};

}  // namespace

bool is_dropped_header(std::string_view name) {
  static constexpr std::array<std::string_view, 11> kExact = {
      "connection", "keep-alive",        "proxy-authenticate", "proxy-authorization",
      "te",         "trailer",           "transfer-encoding",  "upgrade",
      "host",       "content-length",    "forwarded"};
  if (std::find(kExact.begin(), kExact.end(), name) != kExact.end()) return true;
  return name.starts_with("x-keplux-") || name.starts_with("x-forwarded-");
}

OriginResponse proxy_request(const ProxyInput& input, LoopbackConnections& connections) {
  const Url* base = input.target.loopback.get();
  Result<Url> parsed;
  if (base == nullptr) {
    parsed = loopback_target_url(input.target.url);
    if (!parsed) return error_response(502, "Invalid local proxy configuration.");
    base = &*parsed;
  }
  std::optional<UpstreamTarget> upstream_at = upstream_target(*base, input.remainder, input.query);
  if (!upstream_at) return error_response(502, "Invalid local proxy configuration.");
  if (!is_allowed_method(input.method)) return error_response(405, "Unsupported method.");

  std::string_view encoded;
  if (input.event.body_base64) encoded = *input.event.body_base64;
  if (encoded.size() > kMaxBodyBase64Chars) return error_response(413, "Request body too large.");
  std::optional<std::string> body = base64_decode(encoded);
  if (!body) return error_response(400, "Invalid request body.");
  if (body->size() > kOriginBodyLimit) return error_response(413, "Request body too large.");

  // Straight to the service's loopback address: no proxy of the environment is ever asked.
  LoopbackRequest request;
  request.host = std::move(upstream_at->host);
  request.port = upstream_at->port;
  request.method = input.method;
  request.target = std::move(upstream_at->target);
  if (auto refused = copy_request_headers(input.event.headers, input.app.management_key, request.headers)) {
    return std::move(*refused);
  }
  request.body = std::move(*body);

  Upstream upstream;
  upstream.key = input.app.management_key;
  ResponseSink sink;
  sink.on_head = [&](const ResponseHead& head) { return upstream.take_head(head); };
  sink.on_body = [&](std::string_view bytes) { return upstream.take_body(bytes); };
  LoopbackResult ended = connections.exchange(request, sink);
  if (upstream.refusal) return std::move(*upstream.refusal);
  switch (ended.end) {
    case LoopbackResult::End::kComplete:
      break;
    case LoopbackResult::End::kUnavailable:
      return error_response(502, kUnavailable);
    case LoopbackResult::End::kHeadTooLarge:
      return error_response(502, kTooManyHeaders);
    case LoopbackResult::End::kStopped:
    case LoopbackResult::End::kIncomplete:
      return error_response(502, kIncomplete);
  }
  std::string codings;
  for (const Header& h : upstream.kept) {
    if (h.name != "content-encoding") continue;
    if (!codings.empty()) codings += ',';
    codings += h.value;
  }
  switch (check_coded_body(codings, upstream.body, input.app.management_key)) {
    case CodedBody::kClean:
      break;
    case CodedBody::kTooLarge:
      return error_response(502, kIncomplete);
    case CodedBody::kCredential:
    case CodedBody::kUnreadable:  // can't be checked, so it can't go out
      return error_response(502, kExposesCredential);
  }
  OriginResponse response;
  response.status = static_cast<std::uint16_t>(ended.head.status);
  response.headers = std::move(upstream.kept);
  if (input.method != "HEAD") response.body = std::move(upstream.body);
  return response;
}

}  // namespace keplux
