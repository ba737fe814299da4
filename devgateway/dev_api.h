// Development helpers under each app's /api/dev/, for trying `keplux request` and measuring
// it: an echo of the request, a generated document of any size up to 64 MiB + 1 (JSON or text,
// with or without a credential-looking value inside), and a redirect that must not be followed.
#pragma once

#include <string_view>

#include "context.h"

namespace keplux::devgw {

// True when `raw_path` is one of the helpers (and the reply is set); the key is already checked.
bool handle_dev_api(Context& ctx, Call& call, std::string_view raw_path);

}  // namespace keplux::devgw
