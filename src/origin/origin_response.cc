#include "origin/origin_response.h"

namespace keplux {

OriginResponse error_response(std::uint16_t status, std::string_view message) {
  return OriginResponse{{{"content-type", "text/plain; charset=utf-8"},
                         {"cache-control", "no-store"}},
                        std::string(message),
                        status};
}

}  // namespace keplux
