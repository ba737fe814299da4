// The grammar of `keplux request`: options, header rules and the safe API path rules. Pure.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/result.h"
#include "request/request_options.h"

namespace keplux {

inline constexpr std::string_view kUnsafeApiPath =
    "Use a safe /api/... path on the selected app; cross-origin URLs and ambiguous paths are "
    "refused";

// Parses the arguments that follow the word `request`.
Result<RequestOptions> parse_request_args(std::span<const std::string> args);

// True when the path (or same-looking absolute URL) passes the safe-path rules.
bool validate_api_path(std::string_view path);

// What a sandboxed run must expose: the body file (for "@path", not "@-") and the output folder.
std::optional<std::string> request_body_file(const RequestOptions& options);
std::optional<std::string> request_output_folder(const RequestOptions& options);

}  // namespace keplux
