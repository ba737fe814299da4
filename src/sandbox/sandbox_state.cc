/*
 * Keeps this process's Report in a function-local static: record_sandbox_state fills it once and
 * fails after that, and sandbox_report reads it.
 */
#include "sandbox/sandbox_state.h"

#include <cassert>

namespace keplux {
namespace {

std::optional<Report>& state() {
  static std::optional<Report> report;
  return report;
}

}  // namespace

Result<void> record_sandbox_state(Report report) {
  if (state()) return fail("Sandbox state already initialized");
  state() = std::move(report);
  return {};
}

const Report& sandbox_report() {
  assert(state().has_value());
  return *state();
}

}  // namespace keplux
