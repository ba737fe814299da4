// The host paths each command needs when it runs in the sandbox.
#pragma once

#include "main/command.h"
#include "sandbox/launch_plan.h"

namespace keplux {

LaunchPlan launch_plan(const Command& command);

}  // namespace keplux
