#include "publish/remove_on_signal.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>

namespace keplux {

namespace {

// The signals that end a command from the terminal or a supervisor.
constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr size_t kSignalCount = sizeof kSignals / sizeof kSignals[0];

// A handful of files at once is plenty: a command holds one bundle.
struct Slot {
  std::atomic<int> dir{-1};  // set last, so the handler never sees a half-written name
  char name[256] = {};
};
Slot g_slots[4];
static_assert(std::atomic<int>::is_always_lock_free);

std::mutex g_mutex;  // registration only; the handler takes no lock
size_t g_registered = 0;
bool g_wrapped[kSignalCount] = {};
struct sigaction g_previous[kSignalCount];

extern "C" void remove_then_resignal(int number) {
  for (Slot& slot : g_slots) {
    int dir = slot.dir.load();
    if (dir >= 0) ::unlinkat(dir, slot.name, 0);
  }
  // Blocked while this handler runs, the signal is delivered again with its default action as
  // soon as the handler returns.
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  ::sigaction(number, &fallback, nullptr);
  ::raise(number);
}

void wrap_default_dispositions() {
  for (size_t i = 0; i < kSignalCount; ++i) {
    struct sigaction current {};
    g_wrapped[i] = false;
    if (::sigaction(kSignals[i], nullptr, &current) != 0) continue;
    if ((current.sa_flags & SA_SIGINFO) != 0 || current.sa_handler != SIG_DFL) continue;
    struct sigaction handler {};
    handler.sa_handler = remove_then_resignal;
    sigemptyset(&handler.sa_mask);
    for (int other : kSignals) sigaddset(&handler.sa_mask, other);
    g_wrapped[i] = ::sigaction(kSignals[i], &handler, &g_previous[i]) == 0;
  }
}

void restore_dispositions() {
  for (size_t i = 0; i < kSignalCount; ++i) {
    if (g_wrapped[i]) ::sigaction(kSignals[i], &g_previous[i], nullptr);
    g_wrapped[i] = false;
  }
}

}  // namespace

RemoveOnSignal::RemoveOnSignal(int dir_fd, std::string_view name) {
  if (dir_fd < 0 || name.empty() || name.size() >= sizeof(Slot::name)) return;
  std::lock_guard lock(g_mutex);
  for (int i = 0; i < static_cast<int>(std::size(g_slots)); ++i) {
    Slot& slot = g_slots[i];
    if (slot.dir.load() >= 0) continue;
    std::memcpy(slot.name, name.data(), name.size());
    slot.name[name.size()] = '\0';
    slot.dir.store(dir_fd);
    slot_ = i;
    break;
  }
  if (slot_ >= 0 && g_registered++ == 0) wrap_default_dispositions();
}

RemoveOnSignal::~RemoveOnSignal() {
  if (slot_ < 0) return;
  std::lock_guard lock(g_mutex);
  g_slots[slot_].dir.store(-1);
  if (--g_registered == 0) restore_dispositions();
}

}  // namespace keplux
