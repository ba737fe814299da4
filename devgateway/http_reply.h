// Small helpers every handler uses: JSON and text replies, JSON error replies, reading a
// request body under a size cap, and the bearer key of a request.
#pragma once

#include <httplib.h>

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "context.h"

namespace keplux::devgw {

void reply_json(httplib::Response& res, int status, const nlohmann::json& body);
// As reply_json, for a document already written out (as the JSON library's compact output,
// without the closing line break).
void reply_json_text(httplib::Response& res, int status, std::string text);

// {"error": CODE, "message": MESSAGE} with the given status.
void reply_error(httplib::Response& res, int status, std::string_view code,
                 std::string_view message);

void reply_text(httplib::Response& res, int status, std::string_view text);

// 405 with an Allow header.
void reply_method_not_allowed(httplib::Response& res, std::string_view allow);

enum class BodyFailure { kTooLarge, kBroken };

// Reads the whole body (at most `cap` bytes). On failure the reply is already set (413 or
// 400) and the connection is closed after it.
std::optional<std::string> read_body(Call& call, size_t cap);

// Reads a JSON object body; on failure the 400/413/415 reply is already set.
std::optional<nlohmann::json> read_json_object(Call& call);

// The key after "Bearer " in Authorization, when there is exactly one such header.
std::optional<std::string> bearer_token(const httplib::Request& req);

// The media type of Content-Type without parameters, in lower case.
std::string media_type(const httplib::Request& req);

}  // namespace keplux::devgw
