// The first step of answering a relayed request: the request target is checked and decoded,
// reserved and unsafe paths are refused, and the route that answers it is chosen. Nothing local
// is touched here.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "origin/origin_response.h"
#include "origin/relay_event.h"
#include "origin/routes.h"

namespace keplux {

struct ScreenedRequest {
  const Route* route = nullptr;  // points into the list screened against
  std::string method;            // exactly as sent; empty when absent
  std::string path;              // percent-decoded
  std::string remainder;         // the path after the route prefix, leading slashes removed
  std::optional<std::string> query;  // raw, without '?'; empty when the '?' was last
};

// The route and the request's parts, or the refusal to post back.
std::expected<ScreenedRequest, OriginResponse> screen_request(const RelayEvent& event,
                                                              const std::vector<Route>& routes);

}  // namespace keplux
