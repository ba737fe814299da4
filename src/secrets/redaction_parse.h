// Reading a response body as JSON for redaction, noticing what the plain parser hides: member
// names that repeat inside one object, and nesting too deep to walk.
#pragma once

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/result.h"

namespace keplux {

struct ParsedBody {
  // The document; when a name repeats, the last member with it wins. Null when too deep.
  nlohmann::json document;
  // Some object named a member twice: the earlier values are in the body but not in `document`,
  // so the body as received must not be shown as if it had been checked.
  bool repeated_names = false;
  // Nested deeper than kRedactionMaxDepth; the body is valid JSON but `document` is not built.
  bool too_deep = false;
};

// Nothing when the whole body is not one JSON text (an empty body included). Fails only when
// the reader itself could not finish (out of memory), with "Couldn't inspect response JSON".
Result<std::optional<ParsedBody>> parse_response_json(std::string_view body);

}  // namespace keplux
