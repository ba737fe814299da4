// The library screen's state and behaviour, apart from the terminal: what each key and paste
// does, and how a screenful is laid out. The run loop (tui.cc) feeds it events and draws it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "platform/base_url.h"
#include "store/storage_paths.h"
#include "tui/details.h"
#include "tui/frame.h"
#include "tui/input_decoder.h"
#include "tui/label_editor.h"
#include "tui/library.h"

namespace keplux {

inline constexpr int kMinColumns = 40;
inline constexpr int kMinRows = 14;

struct LibraryState {
  std::vector<LibraryEntry> entries;
  std::size_t focus = 0;
  std::optional<std::string> selection;  // selection key of this session's app
  std::string status;
  std::optional<TitleNotesEditor> editor;
  std::optional<DetailsView> details;
  std::string session;                   // the session context
  StoragePaths paths;
  const BaseUrl* filter = nullptr;       // --base-url
};

// Reloads the entries and the selection, keeping the focused app (or the focus index, limited
// to the list) in focus.
Result<void> reload_library(LibraryState& state);

enum class KeyOutcome { kContinue, kQuit };

// One key press with the screen at `columns` x `rows`.
KeyOutcome handle_key(LibraryState& state, const KeyEvent& key, int columns, int rows,
                      LookupWorkers& workers);

// A bracketed paste: only the open editor takes it.
void handle_paste(LibraryState& state, const PasteEvent& paste, int columns, int rows);

bool screen_too_small(int columns, int rows);

// The whole screen for the state (the details view included).
void draw_screen(LibraryState& state, Frame& frame);

}  // namespace keplux
