/*
 * Serves the /api/dev helpers, matched by exact path: echo describes the request it received,
 * generate checks query parameters into a DocumentShape and streams a GeneratedDocument of that
 * size, and redirect answers 301 toward echo. Each handler writes its reply into call.res;
 * handle_dev_api only reports whether the path was one of them.
 */
#include "dev_api.h"

#include <cctype>
#include <charconv>
#include <memory>

#include "generated_document.h"
#include "http_reply.h"
#include "platform/sha256.h"
#include "platform/utf8.h"

namespace keplux::devgw {
namespace {

// Echoed bodies are taken up to the command line's own request limit.
constexpr size_t kMaxEchoBody = size_t{64} << 20;
// Larger bodies are described by their size and digest only.
constexpr size_t kMaxEchoedText = size_t{1} << 20;
// Upper bound on each streamed piece, so a large document is produced 256 KiB at a time rather
// than held whole.
constexpr size_t kStreamPiece = size_t{256} << 10;

bool is_pseudo_header(const std::string& name) {
  // httplib files the peer's and our own addresses among the request headers.
  return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
         name == "LOCAL_PORT";
}

std::string lower(std::string text) {
  for (char& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

void echo(Call& call) {
  std::string body;
  if (call.reader != nullptr) {
    std::optional<std::string> read = read_body(call, kMaxEchoBody);
    // When read_body yields nothing, the handler returns without setting any reply of its own.
    if (!read) return;
    body = std::move(*read);
  }
  nlohmann::json headers = nlohmann::json::array();
  for (const auto& [name, value] : call.req.headers) {
    if (is_pseudo_header(name)) continue;
    std::string lowered = lower(name);
    // The key was checked on the way in; it is never sent back.
    const bool key = lowered == "authorization";
    headers.push_back({{"name", lowered}, {"value", key ? "[the app's key]" : value}});
  }
  nlohmann::json reply = {{"bodyBytes", body.size()},
                          {"bodySha256", sha256_hex(body)},
                          {"headers", headers},
                          {"method", call.req.method},
                          {"target", call.req.target}};
  // The text goes in only when it is at most 1 MiB and valid UTF-8, because a JSON string must be
  // valid Unicode; otherwise the client compares bodyBytes and bodySha256.
  if (body.size() <= kMaxEchoedText && is_valid_utf8(body)) reply["body"] = body;
  reply_json(call.res, 200, reply);
}

std::optional<std::uint64_t> parse_size(const std::string& text) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Rejects empty text, a sign, trailing characters such as "10x", and values too large for
  // uint64.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

void generate(Call& call) {
  if (call.req.method != "GET" && call.req.method != "HEAD") {
    return reply_method_not_allowed(call.res, "GET");
  }
  DocumentShape shape;
  const std::string kind = call.req.get_param_value("kind");
  const std::string credential = call.req.get_param_value("credential");
  const std::string chunked = call.req.get_param_value("chunked");
  std::optional<std::uint64_t> bytes = parse_size(call.req.get_param_value("bytes"));
  // An absent kind or "json" leaves shape.kind as constructed.
  if (kind == "text") {
    shape.kind = DocumentKind::kText;
  } else if (!kind.empty() && kind != "json") {
    return reply_error(call.res, 400, "invalid_kind", "kind is json or text");
  }
  if (credential == "member") {
    shape.credential = PlantedCredential::kSecretMember;
  } else if (credential == "key") {
    shape.credential = PlantedCredential::kKeyValue;
  } else if (!credential.empty() && credential != "none") {
    return reply_error(call.res, 400, "invalid_credential", "credential is none, member or key");
  }
  // The lower bound depends on the whole shape; a missing or unparsable bytes parameter also ends
  // here.
  if (!bytes || *bytes < minimum_document_bytes(shape) || *bytes > kMaxGeneratedBytes) {
    return reply_error(call.res, 400, "invalid_size",
                       "bytes is a size from the document's minimum up to 67108865");
  }
  shape.bytes = *bytes;
  const char* type =
      shape.kind == DocumentKind::kJson ? "application/json" : "text/plain; charset=utf-8";
  call.res.status = 200;
  call.res.set_header("Cache-Control", "no-store");
  auto document = std::make_shared<GeneratedDocument>(shape);
  auto buffer = std::make_shared<std::string>();
  // Pieces are made as the client reads, one after the other.
  auto next = [document, buffer](httplib::DataSink& sink, size_t max) {
    buffer->clear();
    document->read(*buffer, std::min(max, kStreamPiece));
    return sink.write(buffer->data(), buffer->size());
  };
  if (chunked == "1") {
    call.res.set_chunked_content_provider(type, [document, next](size_t, httplib::DataSink& sink) {
      // Chunked replies declare no length, so the end is signalled with sink.done() once the
      // generator reports it is finished.
      if (document->done()) {
        sink.done();
        return true;
      }
      return next(sink, kStreamPiece);
    });
  } else {
    // With a declared length, httplib keeps asking for pieces until shape.bytes have been written.
    call.res.set_content_provider(
        shape.bytes, type,
        [next](size_t, size_t length, httplib::DataSink& sink) { return next(sink, length); });
  }
}

void redirect(Call& call) {
  std::string target = call.req.target;
  // Swapping only the path prefix keeps any query, so /api/dev/redirect?x=1 points at
  // /api/dev/echo?x=1; 17 is the length of "/api/dev/redirect".
  target.replace(target.find("/api/dev/redirect"), 17, "/api/dev/echo");
  call.res.set_header("Location", target);
  reply_json(call.res, 301, {{"moved", "to the echo endpoint"}});
}

}  // namespace

bool handle_dev_api(Context&, Call& call, std::string_view raw_path) {
  // The comma expression runs the handler, then returns true whatever reply it set.
  if (raw_path == "/api/dev/echo") return echo(call), true;
  if (raw_path == "/api/dev/generate") return generate(call), true;
  if (raw_path == "/api/dev/redirect") return redirect(call), true;
  return false;
}

}  // namespace keplux::devgw
