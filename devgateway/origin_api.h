// The Origin endpoints an `origin run` listener uses: the event stream it keeps open and the
// reply endpoint it answers relayed requests through.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "context.h"

namespace keplux::devgw {

void handle_events(Context& ctx, Call& call, const AppRecord& app);
void handle_origin_reply(Context& ctx, Call& call, const AppRecord& app,
                         const std::string& request_id);

// The reply endpoint once the request is authorized and its body `text` read. The write of a
// queued request's event that the reply's slot lets go is left in `follow_up`; without it,
// that request's own thread writes it. With `batched` (on the accepting thread, whose turn
// ends with Relay::flush_batched), the events of queued requests relayed there are held for
// that flush.
void answer_origin_reply(Context& ctx, const AppRecord& app, const std::string& request_id,
                         std::string_view text, httplib::Response& res,
                         std::function<void()>* follow_up, bool batched = false);

// Header names a relay never passes on: they describe one connection, not the message.
bool is_hop_by_hop(std::string_view lower_name);

}  // namespace keplux::devgw
