// Starting bwrap and staying with it until it ends: reading the container's process ID from
// bwrap's information descriptor, forwarding termination signals to the command inside, and
// killing the container when the command ignores them.
#pragma once

#include <string>
#include <vector>

#include "platform/result.h"

namespace keplux {

struct Launch {
  std::string bwrap;               // the trusted bwrap program
  std::vector<std::string> args;   // its arguments (without the program name)
  std::vector<std::string> env;    // its whole environment
  bool restore_terminal = false;   // a full-screen command: put the terminal back afterwards
};

// Runs the container to its end and returns its exit status: bwrap's exit code, 128 plus the
// number of a signal that ended it, or 129.
Result<int> launch_and_supervise(const Launch& launch);

// The first process ID listed in a /proc/PID/task/PID/children text, when it is above 1.
int first_child_pid(std::string_view children);

// The child-pid of bwrap's startup object, when `text` is a complete one; 0 otherwise.
int startup_child_pid(std::string_view text);

}  // namespace keplux
