// The members of a relay event that `origin run` reads, taken straight from the event's JSON
// text into plain fields: no tree is built for the many events of a busy stream, and the worker
// answering a request gets these fields as its own copy.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "http/headers.h"

namespace keplux {

// Relay events are three levels deep; anything much deeper is hostile.
inline constexpr std::size_t kMaxRelayEventDepth = 32;

// The `headers` member as the proxy checks it.
struct RelayHeaders {
  std::size_t count = 0;   // elements of the array; 0 when absent or not an array
  HeaderList pairs;        // the leading elements that are arrays starting with two strings
  bool malformed = false;  // the element after `pairs` is not such an array
};

// Each member is empty when it is absent or not of the type read here: the relay treats the two
// alike. When a member appears more than once the last one counts, as it does in the JSON
// library's tree.
struct RelayEvent {
  std::optional<std::string> app_id;       // "appId"
  std::optional<std::string> listener_id;  // "listenerId"
  std::optional<std::string> version;      // "version"
  std::optional<std::string> request_id;   // "requestId"
  std::optional<std::string> url;          // "url"
  std::optional<std::string> method;       // "method"
  std::optional<std::string> body_base64;  // "bodyBase64"
  RelayHeaders headers;                    // "headers"
};

// The event's members (all empty when the value is not an object), or nothing when the text is
// not JSON or nests deeper than kMaxRelayEventDepth.
std::optional<RelayEvent> read_relay_event(std::string_view text);

}  // namespace keplux
