#include "tui/tui.h"

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <exception>

#include "store/app_lookup.h"
#include "store/session_context.h"
#include "store/storage_paths.h"
#include "tui/library_view.h"
#include "tui/terminal.h"

namespace keplux {
namespace {

constexpr std::string_view kNotInteractive =
    "Open keplux tui in an interactive terminal; for scripts use keplux app list --json";
constexpr std::string_view kNoSession = "Use --session NAME to remember a selected app";
constexpr std::string_view kDrawFailed = "Couldn't draw the terminal interface";

// Input is polled this often, so a finished lookup shows within this time.
constexpr std::chrono::milliseconds kPollInterval{100};
// How long a lone ESC waits for the rest of a sequence before it counts as the Esc key.
constexpr std::chrono::milliseconds kEscapeWait{25};

bool interactive_terminal() {
  const char* term = ::getenv("TERM");
  return ::isatty(STDIN_FILENO) == 1 && ::isatty(STDOUT_FILENO) == 1 &&
         !(term != nullptr && std::strcmp(term, "dumb") == 0);
}

// Focus at start: the --app entry, else the session's selected app, else the first.
Result<void> initial_focus(LibraryState& state, const AppOptions& options) {
  std::optional<std::string> key;
  if (options.app) {
    auto app = lookup_app(state.paths, std::string_view(*options.app), state.session,
                          state.filter);
    if (!app) return fail(app.error());
    key = selection_key(*app);
  } else {
    key = state.selection;
  }
  state.focus = 0;
  for (std::size_t i = 0; key && i < state.entries.size(); ++i) {
    if (selection_key(state.entries[i].app) == *key) state.focus = i;
  }
  return {};
}

// The main loop: draw what changed, wait for input, handle it; until quit.
Result<void> run_loop(Terminal& terminal, LibraryState& state, LookupWorkers& workers,
                      bool colour) {
  InputDecoder decoder;
  std::optional<Frame> shown;
  bool dirty = true;
  while (true) {
    workers.reap();
    if (state.details && poll_details(*state.details)) dirty = true;
    // After a stop and continue, and after any resize, the screen may no longer hold what was
    // drawn (terminals may reflow or clear it, and a window dragged smaller and back can end at
    // the old size before we look), so everything is drawn anew.
    if (Terminal::take_redraw()) shown.reset();
    if (Terminal::take_resized()) shown.reset();
    auto size = terminal.size();
    if (!size) return fail(size.error());
    if (!shown || shown->columns() != size->columns || shown->rows() != size->rows) {
      dirty = true;
    }
    if (dirty) {
      Frame frame(size->columns, size->rows);
      draw_screen(state, frame);
      if (!terminal.write(render_frame(shown ? &*shown : nullptr, frame, colour))) {
        // A quit signal ends a draw the terminal would not take: that is quitting, not a fault.
        if (Terminal::quit_requested()) return {};
        return fail(std::string(kDrawFailed));
      }
      shown = std::move(frame);
      dirty = false;
    }
    if (Terminal::quit_requested()) return {};

    const auto wait = terminal.wait_input(decoder.pending() ? kEscapeWait : kPollInterval);
    if (wait == Terminal::Wait::kFailed) return fail("Couldn't read terminal events");
    if (wait == Terminal::Wait::kReady) {
      auto bytes = terminal.read_input();
      if (!bytes) return fail(bytes.error());
      decoder.feed(*bytes);
    }
    const bool flush = wait == Terminal::Wait::kTimeout;
    while (auto event = decoder.next(flush)) {
      dirty = true;
      if (const auto* key = std::get_if<KeyEvent>(&*event)) {
        if (handle_key(state, *key, size->columns, size->rows, workers) == KeyOutcome::kQuit) {
          return {};
        }
      } else {
        handle_paste(state, std::get<PasteEvent>(*event), size->columns, size->rows);
      }
    }
    if (Terminal::quit_requested()) return {};
  }
}

}  // namespace

bool colour_allowed(const char* no_color, const char* term) {
  if (no_color != nullptr && no_color[0] != '\0') return false;
  if (term == nullptr || term[0] == '\0') return false;
  const std::string_view name = term;
  return name != "dumb" && !name.starts_with("vt");
}

Result<void> run_tui(const AppOptions& options) {
  if (!interactive_terminal()) return fail(std::string(kNotInteractive));
  auto session = session_context(options.session);
  if (!session) return fail(session.error());
  if (!*session) return fail(std::string(kNoSession));
  auto paths = storage_paths();
  if (!paths) return fail(paths.error());

  LibraryState state;
  state.session = std::move(**session);
  state.paths = std::move(*paths);
  state.filter = options.base_url ? &*options.base_url : nullptr;
  if (auto loaded = reload_library(state); !loaded) return fail(loaded.error());
  if (auto focused = initial_focus(state, options); !focused) return fail(focused.error());

  // Declared before the terminal: lookups still running at the end are cancelled and joined
  // after the terminal is back to normal, so leaving never waits on the network on screen.
  LookupWorkers workers(fetch_live_details);
  auto terminal = Terminal::open(STDIN_FILENO, STDOUT_FILENO);
  if (!terminal) return fail(terminal.error());
  const bool colour = colour_allowed(::getenv("NO_COLOR"), ::getenv("TERM"));
  Result<void> outcome;
  try {
    outcome = run_loop(**terminal, state, workers, colour);
  } catch (const std::exception&) {
    outcome = fail(std::string(kDrawFailed));
  }
  // The terminal is restored (and every lookup thread joined) before the caller prints.
  (*terminal)->restore();
  return outcome;
}

}  // namespace keplux
