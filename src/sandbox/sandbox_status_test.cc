/*
 * Checks the exact text and JSON of sandbox_status_text and sandbox_status_json for an active run
 * with grants and for an inactive run with none.
 */
#include "sandbox/sandbox_status.h"

#include <gtest/gtest.h>

namespace keplux {
namespace {

TEST(SandboxStatus, ActiveRunListsItsGrantsInOrder) {
  // Fields in Report order: mode, active, available, grants as path-and-writable pairs, then
  // config.
  Report report{SandboxMode::Auto, true, true,
                {{"/home/ana/.local/share/keplux", true},
                 {"/home/ana/.local/state/keplux", true},
                 {"/home/ana/project", false}},
                std::nullopt};
  // Grants print in the given order, the writable ones after "write " and the read-only one after
  // the padded "read  ", then the runtime summary.
  EXPECT_EQ(sandbox_status_text(report),
            "Sandbox: Bubblewrap active\n"
            "Mode: auto\n"
            "Network: shared (HTTP and loopback available)\n"
            "write /home/ana/.local/share/keplux\n"
            "write /home/ana/.local/state/keplux\n"
            "read  /home/ana/project\n"
            "Runtime: read-only system programs and DNS files; private /tmp and /dev; isolated "
            "process view.\n"
            "\n"
            "Only approved host paths are exposed. Keplux's mounted keys remain readable to the "
            "CLI.\n");
  // Reuses the report with a config and one read-only grant, so the JSON shows configPath as a
  // string and a single mount.
  report.config = "/home/ana/.config/keplux";
  report.grants = {{"/home/ana/.config/keplux", false}};
  EXPECT_EQ(sandbox_status_json(report),
            R"({"active":true,"bubblewrapAvailable":true,"configPath":"/home/ana/.config/keplux",)"
            R"("mode":"auto","mounts":[{"path":"/home/ana/.config/keplux","writable":false}],)"
            R"("network":"host network shared; no domain egress filtering",)"
            R"("scope":"CLI filesystem containment, not isolation of its caller or its own )"
            R"(mounted credentials"})"
            "\n");
}

TEST(SandboxStatus, InactiveRunSaysNothingIsEnforced) {
  // Nothing active or available and no grants: the text has no grant lines, and the JSON has an
  // empty mounts array and a null configPath.
  Report report{SandboxMode::Off, false, false, {}, std::nullopt};
  EXPECT_EQ(sandbox_status_text(report),
            "Sandbox: off\n"
            "Mode: off\n"
            "Network: shared (HTTP and loopback available)\n"
            "\n"
            "No local filesystem isolation is enforced.\n");
  EXPECT_EQ(sandbox_status_json(report),
            R"({"active":false,"bubblewrapAvailable":false,"configPath":null,"mode":"off",)"
            R"("mounts":[],"network":"host network shared; no domain egress filtering",)"
            R"("scope":"CLI filesystem containment, not isolation of its caller or its own )"
            R"(mounted credentials"})"
            "\n");
}

}  // namespace
}  // namespace keplux
