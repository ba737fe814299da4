// The fixed texts: welcome, general usage, request and TUI usage, version. Each ends in a line feed.
#pragma once

#include <string_view>

namespace keplux {

inline constexpr std::string_view kDocsMapUrl = "https://keplux.dev/docs";
inline constexpr std::string_view kAgentsGuideUrl = "https://keplux.dev/docs/agents";

extern const std::string_view kVersionText;
extern const std::string_view kWelcomeText;
extern const std::string_view kUsageText;
extern const std::string_view kRequestUsageText;
extern const std::string_view kTuiUsageText;

}  // namespace keplux
