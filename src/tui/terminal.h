// The terminal of the full-screen interface, owned for the length of one run: raw input, the
// alternate screen, bracketed paste and a hidden cursor, with the exact restore sequence run on
// every way out (return, error, unwinding, a quit signal, and a crash on any thread).
//
// Why our own layer and not ncurses: ncurses owns the screen model and its own restore (endwin),
// which we would still have to wrap for signals and crashes, and it adds terminfo lookups to
// start-up. The program needs a dozen fixed ANSI sequences, termios raw mode and poll(2); with
// them in one small file, the set-up and restore order is exactly the one we promise.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace keplux {

struct TerminalSize {
  int columns = 0;
  int rows = 0;
  bool operator==(const TerminalSize&) const = default;
};

// What the terminal sends back on restore, in order: attributes, colours, cursor shown,
// bracketed paste off, main screen.
inline constexpr std::string_view kRestoreSequence =
    "\x1b[0m\x1b[39;49m\x1b[?25h\x1b[?2004l\x1b[?1049l";

class Terminal {
 public:
  // Registers the quit-signal flags, enables raw mode on `in_fd`, then enters the alternate
  // screen on `out_fd` with bracketed paste on, the cursor hidden and the screen cleared. Only
  // one terminal is open at a time. On failure everything done so far is undone.
  static Result<std::unique_ptr<Terminal>> open(int in_fd, int out_fd);

  // Restores the terminal (see kRestoreSequence), raw mode off, signal handlers as they were.
  ~Terminal();
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  // Restores now; later calls (and the destructor) do nothing.
  void restore();

  Result<TerminalSize> size() const;

  // Writes every byte; false when the terminal is gone.
  bool write(std::string_view bytes) const;

  // Waits up to `timeout` for input and returns what arrived (empty: nothing, or a signal
  // interrupted the wait). Failure: the poll or read error's message is decided by the caller.
  enum class Wait { kReady, kTimeout, kInterrupted, kFailed };
  Wait wait_input(std::chrono::milliseconds timeout) const;
  // Reads what is available without blocking; nothing read is not an error.
  Result<std::string> read_input() const;

  // A quit signal (SIGINT, SIGTERM, SIGHUP, SIGQUIT) has arrived.
  static bool quit_requested();
  // The window size changed since the last call (SIGWINCH).
  static bool take_resized();
  // The screen was given back and taken again (a stop and continue): draw everything anew.
  static bool take_redraw();

 private:
  Terminal(int in_fd, int out_fd) : in_fd_(in_fd), out_fd_(out_fd) {}
  int in_fd_;
  int out_fd_;
  bool restored_ = false;
};

}  // namespace keplux
