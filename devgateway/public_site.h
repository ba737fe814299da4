// Public requests to an app's host: relayed to a connected Origin listener when there is one,
// otherwise answered from the published site.
#pragma once

#include <string_view>

#include "connection.h"
#include "context.h"

namespace keplux::devgw {

// `raw_path` is the request path on the app host as sent (starting with "/"), `query` the
// raw query text or empty, `has_query` whether a "?" was present.
void handle_public(Context& ctx, Call& call, const AppRecord& app, std::string_view raw_path,
                   std::string_view query, bool has_query);

// The same request on the server's accepting thread: parked while the app's listener has it
// or it waits for a slot; declined when anything else would answer it (no listener, a full
// queue, an expired app, an invalid or reserved path).
// REQUIRES: the request's method is one the gateway routes.
LoopAnswer relay_public_on_loop(Context& ctx, LoopRequest& call, const AppRecord& app,
                               std::string_view raw_path, std::string_view query,
                               bool has_query);

// Paths the platform keeps for itself on every app host: /api, /ws and /.well-known/keplux,
// and everything below them.
bool is_reserved_path(std::string_view decoded_path);

}  // namespace keplux::devgw
