// The sandbox mode chosen for a run: the global option, or KEPLUX_SANDBOX, or auto.
#pragma once

#include <optional>
#include <string_view>

namespace keplux {

enum class SandboxMode { Auto, Required, Off };

inline std::optional<SandboxMode> sandbox_mode_from_text(std::string_view text) {
  if (text == "auto") return SandboxMode::Auto;
  if (text == "required") return SandboxMode::Required;
  if (text == "off") return SandboxMode::Off;
  return std::nullopt;
}

inline std::string_view sandbox_mode_text(SandboxMode mode) {
  switch (mode) {
    case SandboxMode::Auto: return "auto";
    case SandboxMode::Required: return "required";
    case SandboxMode::Off: return "off";
  }
  return "auto";
}

}  // namespace keplux
