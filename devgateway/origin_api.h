// The Origin endpoints an `origin run` listener uses: the event stream it keeps open and the
// reply endpoint it answers relayed requests through.
#pragma once

#include <string>

#include "context.h"

namespace keplux::devgw {

void handle_events(Context& ctx, Call& call, const AppRecord& app);
void handle_origin_reply(Context& ctx, Call& call, const AppRecord& app,
                         const std::string& request_id);

// Header names a relay never passes on: they describe one connection, not the message.
bool is_hop_by_hop(std::string_view lower_name);

}  // namespace keplux::devgw
