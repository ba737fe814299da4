// Checks: an HTTP answer reads the same however its bytes are split, and
// whatever the reader hands on is well formed: a final status (never an interim one or a
// protocol switch), header names that are tokens, values without line breaks or surrounding
// white space, a bounded head, no body where none may be, and no more body than was sent.
//
// The first input byte says whether the request was HEAD (its low bit), whether the connection
// ends after the bytes (the next bit) and the size of the pieces of the second run; the rest is
// what the service sent.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "http/headers.h"
#include "http/response_parser.h"
#include "platform/ascii.h"

namespace {

using State = keplux::ResponseParser::State;

struct Outcome {
  State state = State::kMore;
  bool head_received = false;
  bool reusable = false;
  int heads = 0;  // times the sink was given a head
  keplux::ResponseHead head;
  std::string body;
};

Outcome run(std::string_view bytes, std::size_t piece, bool head_request, bool closed) {
  keplux::ResponseParser parser(head_request);
  Outcome out;
  keplux::ResponseSink sink;
  sink.on_head = [&](const keplux::ResponseHead& head) {
    ++out.heads;
    out.head = head;
    return true;
  };
  sink.on_body = [&](std::string_view b) {
    KX_REQUIRE(!b.empty());
    out.body.append(b);
    return true;
  };
  while (!bytes.empty()) {
    std::string_view next = bytes.substr(0, piece);
    bytes.remove_prefix(next.size());
    parser.feed(next, sink);
  }
  if (closed) parser.finish(sink);
  out.state = parser.state();
  out.head_received = parser.head_received();
  out.reusable = parser.reusable();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool head_request = (data[0] & 1) != 0;
  const bool closed = (data[0] & 2) != 0;
  const std::size_t piece = (data[0] >> 2) % 32 + 1;
  std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);

  Outcome whole = run(bytes, bytes.size() + 1, head_request, closed);
  Outcome pieces = run(bytes, piece, head_request, closed);
  KX_REQUIRE(whole.state == pieces.state);
  KX_REQUIRE(whole.head_received == pieces.head_received);
  KX_REQUIRE(whole.reusable == pieces.reusable);
  KX_REQUIRE(whole.head.status == pieces.head.status);
  KX_REQUIRE(whole.head.headers == pieces.head.headers);
  KX_REQUIRE(whole.body == pieces.body);

  KX_REQUIRE(whole.heads == (whole.head_received ? 1 : 0));
  KX_REQUIRE(whole.body.size() <= bytes.size());
  if (whole.reusable) KX_REQUIRE(whole.state == State::kDone);
  if (closed) KX_REQUIRE(whole.state != State::kMore);
  if (!whole.head_received) {
    KX_REQUIRE(whole.body.empty() && whole.state != State::kDone);
    return 0;
  }
  const keplux::ResponseHead& head = whole.head;
  KX_REQUIRE(head.status >= 200 && head.status <= 599);
  KX_REQUIRE(head.headers.size() < keplux::kMaxResponseHeadLines);
  std::size_t head_bytes = 0;
  for (const keplux::Header& h : head.headers) {
    KX_REQUIRE(keplux::is_header_name(h.name));
    KX_REQUIRE(keplux::is_valid_header_value(h.value));
    KX_REQUIRE(keplux::trim_spaces_and_tabs(h.value).size() == h.value.size());
    head_bytes += h.name.size() + h.value.size();
  }
  KX_REQUIRE(head_bytes <= keplux::kMaxResponseHeadBytes);
  if (head_request || head.status == 204 || head.status == 304) KX_REQUIRE(whole.body.empty());
  return 0;
}
