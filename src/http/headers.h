// HTTP header lists as the client sends and receives them: ordered, duplicates kept, values
// as raw bytes; plus the syntax checks a header must pass before it is sent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ascii.h"

namespace keplux {

struct Header {
  std::string name;
  std::string value;
  bool operator==(const Header&) const = default;
};
using HeaderList = std::vector<Header>;

// The value of the first header called `name`, or null.
const std::string* find_header(const HeaderList& headers, std::string_view name);

// Header names compare and validate with platform/ascii.h (equals_ignoring_ascii_case,
// is_header_name).

// A field value holds visible characters, spaces, tabs and bytes >= 0x80, and no line breaks
// or other control characters; it may be empty.
bool is_valid_header_value(std::string_view value);

// The Content-Length the response declares, when it declares exactly one decimal number.
std::optional<std::uint64_t> declared_content_length(const HeaderList& headers);

}  // namespace keplux
