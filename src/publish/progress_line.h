// One self-updating progress line on standard error for the long steps of a publication
// (packing, uploading): bytes done of the total, rate and time left, redrawn in place at most a
// few times a second and erased when the step ends. Shown only on a terminal.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace keplux {

class ProgressLine {
 public:
  // `enabled` false makes every call a no-op (a pipe, a file, or --json output).
  ProgressLine(bool enabled, int fd = 2) : enabled_(enabled), fd_(fd) {}
  ~ProgressLine() { clear(); }
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  // Begins a step; `total` is nothing when the size is not known in advance.
  void start(std::string_view label, std::optional<std::uint64_t> total);
  void update(std::uint64_t done);
  // Erases the line.
  void clear();

  // The text of the line, without the carriage return (exposed for tests).
  static std::string format(std::string_view label, std::uint64_t done,
                            std::optional<std::uint64_t> total, double seconds);

 private:
  bool enabled_;
  int fd_;
  bool shown_ = false;
  std::string label_;
  std::optional<std::uint64_t> total_;
  std::chrono::steady_clock::time_point started_{};
  std::chrono::steady_clock::time_point drawn_{};
};

// Standard error is a terminal.
bool stderr_is_terminal();

}  // namespace keplux
