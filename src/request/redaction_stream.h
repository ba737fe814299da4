// The JSON side of response sanitising, in one streaming pass: the body is parsed event by
// event and the redacted document is written out compactly as it goes, members in ascending
// byte order of their names, so a 64 MiB answer never becomes a tree of tens of millions of
// nodes. What it writes is what the JSON library writes for the same redacted document.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace keplux {

struct RedactedJson {
  // The redacted document, compact (what the library's dump() gives for it). Empty when
  // `too_deep` or `costly`.
  std::string compact;
  // Something was replaced by "[redacted]".
  bool replaced = false;
  // Some object named a member twice; the last one wins, as in the library's objects.
  bool repeated_names = false;
  // Nested deeper than kRedactionMaxDepth.
  bool too_deep = false;
  // Putting members in order would move many times the body's size (a hostile nesting of
  // out-of-order objects); the caller takes the tree-based way instead.
  bool costly = false;
};

// Nothing when the body is not one JSON text (an empty body included). Fails only when
// memory runs out, with "Couldn't inspect response JSON".
Result<std::optional<RedactedJson>> redact_response_json(std::string_view body,
                                                         std::string_view own_key);

}  // namespace keplux
