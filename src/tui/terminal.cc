#include "tui/terminal.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <iterator>

namespace keplux {
namespace {

// Signal handlers can only reach process-wide state, so the open terminal's restore data lives
// here while a Terminal exists (one at a time).
volatile sig_atomic_t g_quit = 0;
volatile sig_atomic_t g_resized = 0;
volatile sig_atomic_t g_redraw = 0;
std::atomic<bool> g_active{false};
int g_in_fd = -1;
int g_out_fd = -1;
termios g_saved{};
termios g_raw{};

constexpr int kQuitSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
// A crash on any thread (an uncaught exception ends in abort) must not leave the user's
// terminal raw and on the alternate screen.
constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr std::size_t kHandled = std::size(kQuitSignals) + std::size(kFatalSignals) + 3;
struct sigaction g_previous[kHandled];
int g_signals[kHandled];

constexpr std::string_view kSetupSequence = "\x1b[?1049h\x1b[?2004h\x1b[?25l\x1b[2J";

// The terminal we draw on is the open file we were handed, and whoever shares it may have made it
// non-blocking (the setting belongs to the shared open file). Full, behind a slow link say, it
// then refuses output with EAGAIN: that is a wait for room, not a terminal gone. True when there
// is room, or a signal cut the wait short. Async-signal-safe.
bool wait_writable(int fd, int timeout_ms) {
  pollfd ready{fd, POLLOUT, 0};
  const int n = ::poll(&ready, 1, timeout_ms);
  return n > 0 || (n < 0 && errno == EINTR);
}

// The restore on the way out waits a while for a full terminal, but not for ever: a terminal
// that takes nothing must not keep the program from ending.
constexpr int kRestoreWaitMs = 5000;

void write_raw(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && wait_writable(fd, kRestoreWaitMs)) {
      continue;
    }
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Async-signal-safe: write(2), poll(2) and tcsetattr(3) only.
void restore_from_handler() {
  if (!g_active.exchange(false)) return;
  write_raw(g_out_fd, kRestoreSequence);
  ::tcsetattr(g_in_fd, TCSADRAIN, &g_saved);
}

void on_quit_signal(int) { g_quit = 1; }

// Stopped from outside (SIGTSTP; Ctrl-Z itself is an ordinary key in raw mode): the shell gets
// its terminal back as it was, and on SIGCONT the interface takes it again and redraws.
void on_stop(int) {
  const int saved_errno = errno;
  if (g_active.load()) {
    write_raw(g_out_fd, kRestoreSequence);
    ::tcsetattr(g_in_fd, TCSADRAIN, &g_saved);
  }
  struct sigaction stop_default {};
  stop_default.sa_handler = SIG_DFL;
  sigemptyset(&stop_default.sa_mask);
  struct sigaction ours {};
  ::sigaction(SIGTSTP, &stop_default, &ours);
  sigset_t unblock;
  sigemptyset(&unblock);
  sigaddset(&unblock, SIGTSTP);
  ::pthread_sigmask(SIG_UNBLOCK, &unblock, nullptr);
  ::raise(SIGTSTP);  // stops here until SIGCONT
  ::sigaction(SIGTSTP, &ours, nullptr);
  if (g_active.load()) {
    ::tcsetattr(g_in_fd, TCSADRAIN, &g_raw);
    write_raw(g_out_fd, kSetupSequence);
    g_redraw = 1;
  }
  errno = saved_errno;
}
void on_resize(int) { g_resized = 1; }

// Continued after a stop that could not be caught (SIGSTOP): the shell has had the terminal in
// its own mode and written over the screen, so the interface takes the terminal again and
// draws everything. After a stop of our own (on_stop) this repeats its last step, harmlessly.
void on_continue(int) {
  const int saved_errno = errno;
  if (g_active.load()) {
    ::tcsetattr(g_in_fd, TCSADRAIN, &g_raw);
    write_raw(g_out_fd, kSetupSequence);
    g_redraw = 1;
  }
  errno = saved_errno;
}

void on_fatal_signal(int signal_number) {
  const int saved_errno = errno;
  restore_from_handler();
  errno = saved_errno;
  // The handler was reset to the default on entry (SA_RESETHAND): raising again ends the
  // process the way the signal would have, core dump included.
  ::raise(signal_number);
}

bool install(std::size_t slot, int signal_number, void (*handler)(int), int flags) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = flags;
  g_signals[slot] = signal_number;
  return ::sigaction(signal_number, &action, &g_previous[slot]) == 0;
}

void uninstall(std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) ::sigaction(g_signals[i], &g_previous[i], nullptr);
}

// Registers every handler, or none.
bool install_all() {
  std::size_t slot = 0;
  bool ok = true;
  // No SA_RESTART: a quit signal must interrupt the input wait so the loop sees it at once.
  for (int s : kQuitSignals) ok = ok && install(slot++, s, on_quit_signal, 0);
  ok = ok && install(slot++, SIGWINCH, on_resize, 0);
  ok = ok && install(slot++, SIGTSTP, on_stop, 0);
  ok = ok && install(slot++, SIGCONT, on_continue, 0);
  for (int s : kFatalSignals) ok = ok && install(slot++, s, on_fatal_signal, SA_RESETHAND | SA_NODEFER);
  if (!ok) uninstall(slot);
  return ok;
}

termios raw_mode(termios mode) {
  mode.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
  mode.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  mode.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  mode.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
  mode.c_cflag |= CS8;
  mode.c_cc[VMIN] = 1;
  mode.c_cc[VTIME] = 0;
  return mode;
}

}  // namespace

Result<std::unique_ptr<Terminal>> Terminal::open(int in_fd, int out_fd) {
  if (g_active.load()) return fail("Couldn't prepare terminal cleanup");
  g_quit = 0;
  g_resized = 0;
  g_redraw = 0;
  if (::tcgetattr(in_fd, &g_saved) != 0) return fail("Couldn't enable interactive terminal input");
  g_in_fd = in_fd;
  g_out_fd = out_fd;
  if (!install_all()) return fail("Couldn't prepare terminal cleanup");

  g_raw = raw_mode(g_saved);
  if (::tcsetattr(in_fd, TCSADRAIN, &g_raw) != 0) {
    uninstall(kHandled);
    return fail("Couldn't enable interactive terminal input");
  }
  // From here on the destructor restores everything.
  g_active.store(true);
  std::unique_ptr<Terminal> terminal(new Terminal(in_fd, out_fd));
  if (!terminal->write(kSetupSequence)) return fail("Couldn't open the terminal interface");
  return terminal;
}

Terminal::~Terminal() { restore(); }

void Terminal::restore() {
  if (restored_) return;
  restored_ = true;
  if (g_active.exchange(false)) {
    write_raw(out_fd_, kRestoreSequence);
    ::tcsetattr(in_fd_, TCSADRAIN, &g_saved);
  }
  uninstall(kHandled);
}

Result<TerminalSize> Terminal::size() const {
  winsize ws{};
  if (::ioctl(out_fd_, TIOCGWINSZ, &ws) != 0) return fail("Couldn't read terminal size");
  return TerminalSize{ws.ws_col, ws.ws_row};
}

bool Terminal::write(std::string_view bytes) const {
  while (!bytes.empty()) {
    const ssize_t n = ::write(out_fd_, bytes.data(), bytes.size());
    // A terminal that stopped taking output (a frozen window, output stopped by flow control)
    // must not make the program deaf to a quit signal: the signal cuts the write short, with
    // part of the text out or none, and the write gives up instead of waiting again.
    if (n < 0 && errno == EINTR && g_quit == 0) continue;
    // A full non-blocking terminal is waited on, and the wait ends the same way on a quit signal.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && g_quit == 0 &&
        wait_writable(out_fd_, -1) && g_quit == 0) {
      continue;
    }
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
    if (!bytes.empty() && g_quit != 0) return false;
  }
  return true;
}

Terminal::Wait Terminal::wait_input(std::chrono::milliseconds timeout) const {
  pollfd p{in_fd_, POLLIN, 0};
  const int ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
  if (ready < 0) return errno == EINTR ? Wait::kInterrupted : Wait::kFailed;
  if (ready == 0) return Wait::kTimeout;
  if ((p.revents & (POLLERR | POLLNVAL)) != 0) return Wait::kFailed;
  return Wait::kReady;  // POLLHUP too: the read then reports the end
}

Result<std::string> Terminal::read_input() const {
  char buffer[4096];
  while (true) {
    const ssize_t n = ::read(in_fd_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail("Couldn't read terminal input");  // 0: the terminal hung up
    return std::string(buffer, static_cast<std::size_t>(n));
  }
}

bool Terminal::quit_requested() { return g_quit != 0; }

bool Terminal::take_resized() {
  if (g_resized == 0) return false;
  g_resized = 0;
  return true;
}

bool Terminal::take_redraw() {
  if (g_redraw == 0) return false;
  g_redraw = 0;
  return true;
}

}  // namespace keplux
