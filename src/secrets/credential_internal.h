// The byte-at-a-time credential scan that looks_like_credential falls back to where no vector
// instructions are available; exposed so that tests cover it on every machine.
#pragma once

#include <string_view>

namespace keplux::detail {

bool looks_like_credential_portable(std::string_view text);

}  // namespace keplux::detail
