// The gateway base URL: a validated http(s) origin whose text always ends in '/'.
#pragma once

#include <string>
#include <string_view>

#include "platform/result.h"
#include "platform/url.h"

namespace keplux {

inline constexpr std::string_view kDefaultGatewayOrigin = "https://gateway.keplux.dev/";

struct BaseUrl {
  Url url;
  std::string text;  // serialised form, e.g. "https://gateway.keplux.dev/"

  // Resolves a relative reference such as "api/" against the base URL.
  std::string resolve(std::string_view relative) const;
  bool operator==(const BaseUrl& other) const { return text == other.text; }
};

// Accepts only a bare http(s) origin: a host, no credentials, path "/", no query or fragment.
Result<BaseUrl> parse_base_url(std::string_view text);

// The compiled-in default gateway, validated by the same rule.
const BaseUrl& default_base_url();

}  // namespace keplux
