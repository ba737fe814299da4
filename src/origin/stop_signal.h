// Ctrl-C (SIGINT) and SIGTERM for a long-running command: while a StopSignals object lives, the
// signals only raise a flag that the command's loops poll, so it can stop its work in order
// (finish what is in flight, write nothing half-way) before the process ends as the signal asks.
// A second signal while that stop is under way ends the process at once.
#pragma once

#include <atomic>

namespace keplux {

class StopSignals {
 public:
  StopSignals();   // installs the handlers
  ~StopSignals();  // restores the previous handlers
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  const std::atomic<bool>& flag() const;
  bool stopped() const { return flag().load(); }

  // Ends the process the way the signal would have without the handler (status 128 + N).
  // REQUIRES: stopped().
  [[noreturn]] void end_process_as_signalled();

  // Blocks the two signals in the calling thread, so that worker threads leave them to the
  // thread that polls the flag.
  static void block_in_this_thread();
};

}  // namespace keplux
