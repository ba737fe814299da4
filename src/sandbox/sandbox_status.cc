/*
 * Renders a recorded Report for the status command, as readable lines or as one JSON line;
 * run_sandbox_status picks the form and writes it to standard output.
 */
#include "sandbox/sandbox_status.h"

#include <nlohmann/json.hpp>

#include "platform/output.h"

namespace keplux {

std::string sandbox_status_text(const Report& report) {
  std::string text = "Sandbox: ";
  text += report.active ? "Bubblewrap active" : "off";
  text += "\nMode: ";
  text += sandbox_mode_text(report.mode);
  text += "\nNetwork: shared (HTTP and loopback available)\n";
  for (const Grant& grant : report.grants) {
    // The read marker is padded to the width of "write " so paths line up in one column, e.g.
    // "write /a" above "read  /b".
    text += grant.writable ? "write " : "read  ";
    text += grant.path + "\n";
  }
  // Only an active container gets the runtime summary; otherwise a blank line comes before the
  // note that nothing is enforced.
  if (report.active) {
    text +=
        "Runtime: read-only system programs and DNS files; private /tmp and /dev; isolated "
        "process view.\n\nOnly approved host paths are exposed. Keplux's mounted keys remain "
        "readable to the CLI.\n";
  } else {
    text += "\nNo local filesystem isolation is enforced.\n";
  }
  return text;
}

std::string sandbox_status_json(const Report& report) {
  nlohmann::json mounts = nlohmann::json::array();
  for (const Grant& grant : report.grants) {
    mounts.push_back({{"path", grant.path}, {"writable", grant.writable}});
  }
  // The default nlohmann::json object keeps keys sorted, so the output is alphabetical whatever
  // the order here; an absent config becomes null.
  nlohmann::json value = {
      {"active", report.active},
      {"bubblewrapAvailable", report.available},
      {"configPath", report.config ? nlohmann::json(*report.config) : nlohmann::json(nullptr)},
      {"mode", std::string(sandbox_mode_text(report.mode))},
      {"mounts", std::move(mounts)},
      {"network", "host network shared; no domain egress filtering"},
      {"scope", "CLI filesystem containment, not isolation of its caller or its own mounted "
                "credentials"},
  };
  // Grant paths are canonical text, so replacing instead of throwing never changes a byte.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

void run_sandbox_status(bool json) {
  const Report& report = sandbox_report();
  write_stdout(json ? sandbox_status_json(report) : sandbox_status_text(report));
}

}  // namespace keplux
