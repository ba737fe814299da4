// One call to the gateway the way app commands make it: the reply head is judged first (status,
// entity tag), and only a head the caller accepts has its body read through the 64 KiB limit.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "http/client.h"
#include <nlohmann/json.hpp>

#include "platform/result.h"

namespace keplux {

struct GatewayReply {
  ResponseHead head;
  std::string body;
};

// Returns the message that refuses a head, or nothing to go on and read the body.
using HeadCheck = std::function<std::optional<std::string>(const ResponseHead& head)>;

// Sends `request`; reports a transport failure with its sentence, a refused head with the
// check's message (the body is not read), and a body that broke off or passed 65,536 bytes with
// the reader's sentences.
Result<GatewayReply> gateway_call(const Client& client, const Request& request,
                                  const HeadCheck& check);

// Parses a reply body; nothing when it is not JSON or nests too deep. Never throws.
std::optional<nlohmann::json> parse_json_body(std::string_view body);

}  // namespace keplux
