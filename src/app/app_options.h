// The options that every `app` sub-command, `origin` and `tui` share, as the command line gave
// them, and the label a label command acts on.
#pragma once

#include <optional>
#include <string>

#include "platform/base_url.h"

namespace keplux {

struct AppOptions {
  std::string expires_in = "30d";
  std::optional<BaseUrl> base_url;
  std::optional<std::string> session;
  std::optional<std::string> app;
  bool json = false;
};

enum class LabelField { Name, Notes };

}  // namespace keplux
