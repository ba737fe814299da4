// What the launcher hands to the run inside the container (through KEPLUX_INTERNAL_SANDBOX), and
// the checks by which that run proves it really was started isolated before it trusts it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"
#include "sandbox/sandbox_state.h"

namespace keplux {

struct Bootstrap {
  std::vector<std::string> namespaces;  // the launcher's mount, PID and user namespaces
  std::optional<std::string> session;   // the launcher's session context
  Report report;                        // the state to record inside
};

inline constexpr std::string_view kUnverifiedBypass =
    "Sandbox launch metadata did not match isolated namespaces; refusing an unverified bypass";

// Compact JSON with the members in record order; fails with "Couldn't prepare sandbox metadata"
// (a path that is not valid text cannot be handed over).
Result<std::string> bootstrap_json(const Bootstrap& bootstrap);

// The inverse; anything else than a well-formed record is "Invalid sandbox launch metadata".
Result<Bootstrap> parse_bootstrap(std::string_view text);

// This process's mount, PID and user namespace identities ("mnt:[4026531840]", ...), in that
// order; "Couldn't inspect sandbox namespaces" when one can't be read.
Result<std::vector<std::string>> namespace_identities();

// Whether a run with these namespaces, a PID 1 named `init_comm` and the mode it parsed may take
// the bootstrap as its own: the report is active in the same mode, and all three namespaces
// differ from the launcher's. Fails with kUnverifiedBypass.
Result<void> check_isolated(const Bootstrap& bootstrap, SandboxMode parsed_mode,
                            const std::vector<std::string>& own_namespaces,
                            std::string_view init_comm);

// The whole entry inside the container: parse `value`, check it against this process, adopt
// the launcher's session context and record the report.
Result<void> enter_sandboxed_run(std::string_view value, SandboxMode parsed_mode);

}  // namespace keplux
