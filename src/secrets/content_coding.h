// Compressed answers. The credential check of an answer has to see the text its reader will see
// once it is decoded, so a compressed body is inflated for the check (and still handed on as it
// came): a loopback service's answer relayed to visitors, and an app's answer to `request` that
// asked for a coding itself. A loopback service is only offered codings we can inflate.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace keplux {

// The codings a visitor accepts, kept to those we can inflate (gzip, x-gzip, deflate, identity)
// with their weights, as the value of the request's Accept-Encoding. "identity" when none is
// left, since a request without the field would accept any coding.
std::string readable_accept_encoding(std::string_view value);

enum class CodedBody {
  kClean,       // no credential in the text as decoded
  kCredential,  // a credential, or the key, in the text as decoded
  kUnreadable,  // a coding we don't read (never offered), or layered codings
  kTooLarge,    // inflates past kMaxInflatedBytes
};

// Inflating stops here: far beyond what a 1 MiB answer holds in ordinary text, and a bound on
// the work a small, highly compressed answer can cause.
inline constexpr std::size_t kMaxInflatedBytes = 64u << 20;

// Checks `body` as a client decodes it under the answer's Content-Encoding `codings` (every
// field of that name joined with commas; empty when there was none). What can't be decoded past
// a corrupt or cut-short point is what a browser can't show either, so the check covers all that
// decodes.
CodedBody check_coded_body(std::string_view codings, std::string_view body,
                           std::string_view own_key);

}  // namespace keplux
