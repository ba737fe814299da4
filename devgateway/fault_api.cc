/*
 * Routes the fault control endpoint. It first refuses when faults are off (404) or the peer is not
 * loopback (403), then dispatches on tail and method to end streams, list, clear or add rules in
 * ctx.faults.
 */
#include "fault_api.h"

#include "http_reply.h"

namespace keplux::devgw {
namespace {

bool loopback_peer(const httplib::Request& req) {
  // The peer is judged from its address text: IPv4 127.x, IPv6 ::1, or IPv4 127.x mapped into
  // IPv6.
  return req.remote_addr.starts_with("127.") || req.remote_addr == "::1" ||
         req.remote_addr.starts_with("::ffff:127.");
}

}  // namespace

void handle_faults(Context& ctx, Call& call, std::string_view tail) {
  if (!ctx.options.faults_enabled) {
    return reply_error(call.res, 404, "not_found",
                       "Fault injection is off; start the gateway with --enable-faults");
  }
  if (!loopback_peer(call.req)) {
    return reply_error(call.res, 403, "forbidden", "Fault injection is for loopback clients only");
  }
  const std::string& method = call.req.method;
  if (tail == "/end-streams") {
    if (method != "POST") return reply_method_not_allowed(call.res, "POST");
    ctx.relay.end_all_streams();
    return reply_json(call.res, 202, {{"ended", true}});
  }
  if (!tail.empty()) return reply_error(call.res, 404, "not_found", "There is nothing at this path");
  if (method == "GET") {
    nlohmann::json rules = nlohmann::json::array();
    for (const FaultRule& rule : ctx.faults.list()) rules.push_back(fault_rule_json(rule));
    return reply_json(call.res, 200, {{"rules", rules}});
  }
  if (method == "DELETE") {
    ctx.faults.clear();
    call.res.status = 204;
    return;
  }
  if (method != "POST") return reply_method_not_allowed(call.res, "GET, POST, DELETE");
  std::optional<nlohmann::json> body = read_json_object(call);
  // When read_json_object yields nothing, the handler returns without a reply of its own.
  if (!body) return;
  Result<FaultRule> rule = parse_fault_rule(*body);
  if (!rule) return reply_error(call.res, 400, "invalid_rule", rule.error());
  // The table assigns the id; copying it back lets the 201 reply show it.
  rule->id = ctx.faults.add(*rule);
  reply_json(call.res, 201, fault_rule_json(*rule));
}

}  // namespace keplux::devgw
