// `keplux health`: a read-only reachability check of a gateway's public API. It needs no key
// and no storage; it prints its outcome itself (text or one JSON line) and gives the exit status.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "platform/base_url.h"

namespace keplux {

inline constexpr std::chrono::seconds kHealthTimeout{10};

// The outcome of one check.
struct HealthOutcome {
  bool ok = false;
  std::string message;         // "Keplux is within reach." or the failure message
  std::string url;             // the checked URL: the base URL joined with "api/"
  std::int64_t elapsed_ms = 0; // whole milliseconds from the start of the check to its end
};

// Runs the check. The time-out is fixed for the command; tests pass a shorter one.
HealthOutcome check_health(const BaseUrl& base,
                           std::chrono::nanoseconds total_timeout = kHealthTimeout);

// What the outcome prints: on standard output (`out`) and standard error (`err`).
struct HealthReport {
  std::string out;
  std::string err;
};
HealthReport render_health(const HealthOutcome& outcome, bool json);

// Prints the outcome (text or JSON) and returns the exit status: 0 when the check passed.
int run_health(const BaseUrl& base, bool json);

}  // namespace keplux
