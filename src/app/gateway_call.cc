#include "gateway_call.h"

#include "platform/json_text.h"

namespace keplux {

Result<GatewayReply> gateway_call(const Client& client, const Request& request,
                                  const HeadCheck& check) {
  GatewayReply reply;
  std::optional<std::string> refused;
  BodyCollector body(kApiBodyLimit.max_bytes);
  ResponseSink sink;
  sink.on_head = [&](const ResponseHead& head) {
    reply.head = head;
    refused = check(head);
    return !refused;
  };
  sink.on_body = [&](std::string_view bytes) { return body.append(bytes); };

  auto ended = client.exchange(request, sink);
  if (refused) return fail(std::move(*refused));
  if (!ended) {
    if (!ended.error().head_received) {
      return fail(std::string(describe_transport_failure(ended.error().kind)));
    }
    return fail(std::string(kBodyReadFailedMessage));
  }
  if (body.over_limit()) return fail(std::string(kBodyTooLargeMessage));
  if (ended->stopped) return fail(std::string(kOtherTransportMessage));
  reply.body = std::move(body.bytes());
  return reply;
}

std::optional<nlohmann::json> parse_json_body(std::string_view body) {
  return parse_json_text(body);
}

}  // namespace keplux
