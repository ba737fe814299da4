#include "origin/stop_signal.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>

namespace keplux {
namespace {

// Signal handlers can reach nothing else: the flag and the signal's number.
std::atomic<bool> g_stop{false};
volatile sig_atomic_t g_signal = 0;
struct sigaction g_previous_int;
struct sigaction g_previous_term;

void on_stop_signal(int number) {
  g_signal = number;
  g_stop.store(true);
  // Only the first signal asks for the orderly stop. That stop may wait for work in flight
  // (a slow service, a gateway that doesn't answer) for some seconds; a second signal, of
  // either kind (Ctrl-C, then a supervisor's SIGTERM), meets the default handling and ends
  // the process at once.
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  sigaction(SIGINT, &fallback, nullptr);
  sigaction(SIGTERM, &fallback, nullptr);
}

}  // namespace

StopSignals::StopSignals() {
  g_stop.store(false);
  g_signal = 0;
  struct sigaction action {};
  action.sa_handler = &on_stop_signal;
  // The handler puts both signals back to their default handling (see on_stop_signal).
  action.sa_flags = 0;
  // Each blocks the other while the handler runs, so a second signal can't slip in before
  // the default handling is back.
  sigemptyset(&action.sa_mask);
  sigaddset(&action.sa_mask, SIGINT);
  sigaddset(&action.sa_mask, SIGTERM);
  sigaction(SIGINT, &action, &g_previous_int);
  sigaction(SIGTERM, &action, &g_previous_term);
}

StopSignals::~StopSignals() {
  sigaction(SIGINT, &g_previous_int, nullptr);
  sigaction(SIGTERM, &g_previous_term, nullptr);
}

const std::atomic<bool>& StopSignals::flag() const { return g_stop; }

void StopSignals::end_process_as_signalled() {
  const int number = g_signal != 0 ? g_signal : SIGINT;
  signal(number, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, number);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  raise(number);
  _exit(128 + number);
}

void StopSignals::block_in_this_thread() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

}  // namespace keplux
