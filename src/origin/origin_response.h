// The local answer to one relayed request, and the short plain-text refusal every part of the
// relay answers with when it won't touch local content.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "http/headers.h"

namespace keplux {

// Local bodies are capped at 1 MiB: folder files and backend answers alike.
inline constexpr std::size_t kOriginBodyLimit = 1048576;

struct OriginResponse {
  HeaderList headers;  // in order, duplicates allowed
  std::string body;
  std::uint16_t status = 200;
  bool operator==(const OriginResponse&) const = default;
};

// `status` with content-type text/plain (UTF-8), cache-control no-store, and `message` as body.
OriginResponse error_response(std::uint16_t status, std::string_view message);

}  // namespace keplux
