// The gateway's public API and the app control endpoints: health, app creation, app details
// and the lifecycle (revisions, If-Match, idempotency keys).
#pragma once

#include "context.h"

namespace keplux::devgw {

inline constexpr char kGatewaySchemaVersion[] = "keplux.gateway-api.v1";
inline constexpr int64_t kMaxApps = 10000;

void handle_health(Context& ctx, Call& call);
void handle_create_app(Context& ctx, Call& call);
void handle_app_details(Context& ctx, Call& call, const AppRecord& app);
void handle_lifecycle(Context& ctx, Call& call, const AppRecord& app);

}  // namespace keplux::devgw
