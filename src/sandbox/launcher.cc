#include "sandbox/launcher.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cassert>
#include <memory>

#include "platform/output.h"

namespace keplux {
namespace {

// Set exactly once per process, before any command runs.
std::optional<Report>& state() {
  static std::optional<Report> report;
  return report;
}

}  // namespace

std::optional<std::string> find_trusted_bwrap() {
  for (const char* candidate : {"/usr/bin/bwrap", "/bin/bwrap", "/usr/local/bin/bwrap"}) {
    std::unique_ptr<char, decltype(&free)> canonical(realpath(candidate, nullptr), &free);
    if (!canonical) continue;
    struct stat st;
    if (stat(canonical.get(), &st) != 0) continue;
    bool trusted = S_ISREG(st.st_mode) && st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 &&
                   (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
    if (trusted) return std::string(canonical.get());
  }
  return std::nullopt;
}

Result<void> record_sandbox_state(Report report) {
  if (state()) return fail("Sandbox state already initialized");
  state() = std::move(report);
  return {};
}

const Report& sandbox_report() {
  assert(state().has_value());
  return *state();
}

Result<LaunchOutcome> prepare_run(const LaunchPlan& /*plan*/, SandboxMode mode,
                                  const std::vector<std::string>& /*rest*/) {
  bool available = find_trusted_bwrap().has_value();
  if (!available) {
    if (mode == SandboxMode::Required) {
      return fail(
          "Bubblewrap is required but no trusted system bwrap was found; nothing was run. "
          "Install it or explicitly use --sandbox=off");
    }
    if (mode == SandboxMode::Auto) {
      write_stderr_line(
          "Bubblewrap is unavailable; running without isolation. Use --sandbox=required to fail "
          "closed.");
    }
  } else if (mode == SandboxMode::Required) {
    // Launching into the container is not part of this build yet; a run that must be isolated
    // is refused rather than run unisolated.
    return fail("This command isn't available in this build yet");
  }
  // Until the container launch lands, every other run continues here, unisolated.
  if (auto recorded = record_sandbox_state(Report{mode, false, available, {}, std::nullopt});
      !recorded) {
    return fail(recorded.error());
  }
  return LaunchOutcome{launch::Continue{}};
}

}  // namespace keplux
