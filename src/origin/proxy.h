// Answering a relayed request from a loopback HTTP service: a bounded reverse proxy that never
// lets the app's management key reach the service and never lets a credential-looking answer
// reach the web. Every refusal is a short plain-text answer; nothing is printed.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "origin/loopback_http.h"
#include "origin/origin_response.h"
#include "origin/relay_event.h"
#include "origin/routes.h"
#include "store/app_store.h"

namespace keplux {

// Header names that never cross the proxy, in either direction (compared in lower case):
// hop-by-hop and framing headers, host, forwarding headers and the platform's own.
bool is_dropped_header(std::string_view name);

struct ProxyInput {
  const Http& target;
  const std::string& method;
  const std::string& remainder;               // decoded path after the route prefix
  const std::optional<std::string>& query;    // raw query, when the request had a '?'
  const RelayEvent& event;                    // for `headers` and `bodyBase64`
  const StoredApp& app;                       // its key must never reach the service
};

// Forwards the request over one of the worker's `connections` (8 s overall for the exchange)
// and turns the answer into a response.
OriginResponse proxy_request(const ProxyInput& input, LoopbackConnections& connections);

}  // namespace keplux
