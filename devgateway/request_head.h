// The strict reading of a request head that the gateway does before anything else looks at
// it: one request line of HTTP/1.0 or HTTP/1.1, well-formed header lines, unambiguous body
// framing, and a Host that names this gateway on loopback. A head that fails is answered with
// an error and the connection is closed: with framing in doubt, nothing after it on the same
// connection can be trusted to start where the next request starts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace keplux::devgw {

// Sizes of a head; longer ones are refused before they are parsed.
inline constexpr size_t kMaxRequestLine = 8192;
inline constexpr size_t kMaxRequestHead = 32768;

struct HeadRefusal {
  int status = 400;
  std::string code;     // the "error" member of the reply
  std::string message;  // its "message" member
};

// How the body of an acceptable head is framed.
struct BodyFraming {
  uint64_t content_length = 0;  // 0 without Content-Length
  bool chunked = false;
  bool expect = false;  // an Expect header asks for an interim answer first
};

// Checks a complete head: the bytes up to and including the blank line that ends it.
// `port` is the port this gateway listens on. Nothing when the head is acceptable, and then
// `framing`, when given, says how its body is framed.
std::optional<HeadRefusal> check_request_head(std::string_view head, uint16_t port,
                                              BodyFraming* framing = nullptr);

// Whether `c` may be part of a field name (a token).
bool is_token_char(char c);

// The whole reply for a refusal, closing the connection.
std::string refusal_reply(const HeadRefusal& refusal);

}  // namespace keplux::devgw
