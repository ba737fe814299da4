/*
 * Runs the library screen of the terminal interface over one LibraryState, handling keys and
 * pastes and drawing it. `handle_key` routes a key in a fixed order: Ctrl-C or Ctrl-D quits, a
 * too-small screen accepts only quit keys, then an open details view, then an open editor, else
 * the list. `handle_paste` reaches only an open editor, and `draw_screen` picks what to draw in
 * the same order. Storage actions (selection, labels, reload) report failure in `state.status`
 * rather than returning it, and saving or reloading keeps the focus on the same app by its
 * selection key.
 */
#include "tui/library_view.h"

#include <algorithm>

#include "secrets/credential.h"
#include "secrets/redaction.h"
#include "store/labels.h"
#include "store/selection.h"
#include "tui/display_text.h"
#include "tui/wrap.h"

namespace keplux {
namespace {

constexpr std::string_view kHeader = "› Keplux / Apps";
constexpr std::string_view kCountSuffix = " saved · * selected · local titles and notes";
constexpr std::string_view kEmpty = "No saved apps yet.";
constexpr std::string_view kStartHint = "Start with: keplux app new";
constexpr std::string_view kNoNotes = "No notes yet.";
constexpr std::string_view kHintsWide[] = {
    "↑↓ browse · Enter select · u unselect · d details · t title · n notes", "r reload · q quit"};
constexpr std::string_view kHintsNarrow[] = {"↑↓ browse · Enter select · t title · n notes",
                                             "u unselect · d details · r reload · q quit"};
constexpr std::string_view kTitleLabel = "Local title";
constexpr std::string_view kNotesLabel = "Notes";
constexpr std::string_view kTitleHint = "Enter save · Esc cancel · empty clears";
constexpr std::string_view kNotesHint = "Ctrl-S save · Enter new line · Esc cancel";
constexpr std::string_view kTooSmall[] = {"Keplux — a little more room, please.",
                                          "Resize to 40 × 14. Ctrl-C exits."};

constexpr std::string_view kSelected = "Selected for this session.";
constexpr std::string_view kUnselected = "No app selected. Saved apps are unchanged.";
constexpr std::string_view kReloaded = "Library reloaded.";
constexpr std::string_view kCancelled = "Edit cancelled.";
constexpr std::string_view kSaved = "Saved locally.";
constexpr std::string_view kPasteTooLong = "Title: up to 80 characters. Notes: up to 4096 bytes.";

// Alt or Ctrl must be absent, so ESC q (Alt-q) is not a plain q and does not quit.
bool is_plain_char(const KeyEvent& key, char c) {
  return key.code == KeyCode::kChar && !key.alt && !key.ctrl && key.ch == static_cast<char32_t>(c);
}

// A kCtrl event carries the letter in `ch`, so 'c' matches Ctrl-C.
bool is_ctrl(const KeyEvent& key, char c) {
  return key.code == KeyCode::kCtrl && key.ch == static_cast<char32_t>(c);
}

// Index of the entry with this selection key, if it is in the list.
std::optional<std::size_t> find_entry(const std::vector<LibraryEntry>& entries,
                                      const std::string& key) {
  // A linear scan comparing selection keys; the first match wins.
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (selection_key(entries[i].app) == key) return i;
  }
  return std::nullopt;
}

void open_editor(LibraryState& state, EditorField field) {
  // With no entries there is nothing to label, so t, e and n do nothing.
  if (state.entries.empty()) return;
  const LibraryEntry& entry = state.entries[state.focus];
  const auto& text = field == EditorField::kTitle ? entry.title : entry.notes;
  // A missing label opens an empty buffer; either way the cursor starts at the end.
  state.editor = TitleNotesEditor::open(field, text ? *text : std::string());
  // Cleared so a message from the list is not left in the editor's status line.
  state.status.clear();
}

void save_editor(LibraryState& state) {
  LibraryEntry& entry = state.entries[state.focus];
  const bool title = state.editor->field == EditorField::kTitle;
  // On a failed write the editor stays open with the error shown, so the text can be saved again
  // or cancelled.
  if (auto saved = set_label(state.paths, entry.app, title ? "name" : "notes", state.editor->buffer);
      !saved) {
    state.status = saved.error();
    return;
  }
  // The editor closes before the read-back, so a read failure leaves the entry's old title and
  // notes with the error in status.
  state.editor.reset();
  // The stored values (trimmed, empty as none) are what the list shows from now on.
  auto label = label_for(state.paths, entry.app);
  if (!label) {
    state.status = label.error();
    return;
  }
  entry.title = label->name;
  entry.notes = label->notes;
  // A new title can move the app in the list; the focus moves with it.
  const std::string key = selection_key(entry.app);
  // The focused index is looked up again by key after sorting; `value_or` keeps the old index if
  // the app is not found.
  sort_library(state.entries);
  state.focus = find_entry(state.entries, key).value_or(state.focus);
  state.status = kSaved;
}

KeyOutcome editor_key(LibraryState& state, const KeyEvent& key) {
  TitleNotesEditor& editor = *state.editor;
  switch (key.code) {
    case KeyCode::kChar:
      // Typed characters beyond a limit are dropped without a word.
      if (!key.alt && !key.ctrl) {
        // Insert failures are ignored here, so a key past a limit simply does nothing.
        std::string text = encode_utf8(key.ch);
        editor.insert(text);
      }
      break;
    case KeyCode::kTab: editor.insert("\t"); break;
    case KeyCode::kBackspace: editor.backspace(); break;
    case KeyCode::kDelete: editor.delete_next(); break;
    case KeyCode::kLeft: editor.left(); break;
    case KeyCode::kRight: editor.right(); break;
    case KeyCode::kHome: editor.line_start(); break;
    case KeyCode::kEnd: editor.line_end(); break;
    case KeyCode::kEnter:
      // Enter adds a line break to notes but saves a title, which cannot hold one.
      if (editor.field == EditorField::kNotes) {
        editor.insert("\n");
      } else {
        save_editor(state);
      }
      break;
    case KeyCode::kEscape:
      // Cancel drops the buffer without writing anything.
      state.editor.reset();
      state.status = kCancelled;
      break;
    case KeyCode::kCtrl:
      // Only Ctrl-S acts; Ctrl-C and Ctrl-D never get here because `handle_key` quits on them
      // first.
      if (key.ch == 's') save_editor(state);
      break;
    default:
      break;
  }
  return KeyOutcome::kContinue;
}

KeyOutcome list_key(LibraryState& state, const KeyEvent& key, LookupWorkers& workers) {
  const bool empty = state.entries.empty();
  if (key.code == KeyCode::kEscape || is_plain_char(key, 'q')) return KeyOutcome::kQuit;
  if (key.code == KeyCode::kUp || is_plain_char(key, 'k')) {
    if (state.focus > 0) --state.focus;
  } else if (key.code == KeyCode::kDown || is_plain_char(key, 'j')) {
    // On an empty list 0 + 1 < 0 is false, so focus stays 0.
    if (state.focus + 1 < state.entries.size()) ++state.focus;
  } else if (key.code == KeyCode::kHome) {
    state.focus = 0;
  } else if (key.code == KeyCode::kEnd) {
    state.focus = empty ? 0 : state.entries.size() - 1;
  } else if (key.code == KeyCode::kEnter && !empty) {
    // The selection is written to storage for this session first; the in-memory selection changes
    // only if that succeeds.
    const std::string selected = selection_key(state.entries[state.focus].app);
    if (auto written = write_selection(state.paths, state.session, selected); !written) {
      state.status = written.error();
    } else {
      state.selection = selected;
      state.status = kSelected;
    }
  } else if (is_plain_char(key, 'u')) {
    // Unselect works on an empty list too, since it does not touch any entry.
    if (auto cleared = clear_selection(state.paths, state.session); !cleared) {
      state.status = cleared.error();
    } else {
      state.selection.reset();
      state.status = kUnselected;
    }
  } else if (is_plain_char(key, 'd') && !empty) {
    // Details need a focused entry, hence the emptiness check.
    open_details(state.details, state.entries[state.focus], workers);
  } else if (is_plain_char(key, 't') || is_plain_char(key, 'e')) {
    open_editor(state, EditorField::kTitle);
  } else if (is_plain_char(key, 'n')) {
    open_editor(state, EditorField::kNotes);
  } else if (is_plain_char(key, 'r')) {
    // The status shows either the reload notice or the load error.
    auto reloaded = reload_library(state);
    state.status = reloaded ? std::string(kReloaded) : reloaded.error();
  }
  return KeyOutcome::kContinue;
}

// --- Drawing. Every text, fixed or from the store, goes through Frame::put, which cleans it:
// no stored byte can reach the terminal as a control character. ---

std::size_t columns_of(int n) { return static_cast<std::size_t>(std::max(n, 0)); }

void draw_too_small(Frame& frame) {
  // Both lines are clipped to the full width; the frame may be as narrow as it likes here.
  const std::size_t width = columns_of(frame.columns());
  frame.put(0, 0, Style::kBold, kTooSmall[0], width);
  frame.put(2, 0, Style::kDim, kTooSmall[1], width);
}

void draw_pane(const LibraryState& state, Frame& frame, int row, int column, std::size_t width) {
  const LibraryEntry& entry = state.entries[state.focus];
  frame.put(row, column, Style::kBold, entry.app.canonical_url, width);
  frame.put(row + 1, column, Style::kDim, "App " + entry.app.app_id, width);
  // Seven rows below the pane's start are kept back: with 24 rows and the pane at row 5, at most
  // 12 note lines are drawn; at zero or less only the URL and app ID are drawn.
  const int max_lines = frame.rows() - row - 7;
  if (max_lines <= 0) return;
  const std::string notes =
      entry.notes ? hide_text(*entry.notes, entry.app.management_key) : std::string(kNoNotes);
  std::string_view rest = notes;
  for (int line = 0; line < max_lines; ++line) {
    const auto newline = rest.find('\n');
    std::string_view text = rest.substr(0, newline);
    // A CR at the end of a line is dropped so CR LF notes draw like LF ones.
    if (text.ends_with('\r')) text.remove_suffix(1);
    frame.put(row + 3 + line, column, Style::kPlain, text, width);
    if (newline == std::string_view::npos) break;
    rest.remove_prefix(newline + 1);
  }
}

void draw_list(const LibraryState& state, Frame& frame) {
  const int columns = frame.columns();
  const int rows = frame.rows();
  // Leaves two columns of margin on each side.
  const std::size_t width = columns_of(columns - 4);
  frame.put(3, 2, Style::kDim, std::to_string(state.entries.size()) + std::string(kCountSuffix),
            width);
  if (state.entries.empty()) {
    frame.put(6, 2, Style::kPlain, kEmpty, width);
    frame.put(8, 2, Style::kDim, kStartHint, width);
  } else {
    // From 90 columns the list and pane sit side by side: at 100 × 30 the list is 45 wide and 20
    // rows tall, and the pane starts at column 51 and is 47 wide. Narrower, at 80 × 24, the list
    // gets (24 - 11) / 2 = 6 rows and the pane starts at row 12.
    const bool side_by_side = columns >= 90;
    const std::size_t list_width = side_by_side ? columns_of(columns / 2 - 5) : width;
    const int list_rows = side_by_side ? rows - 10 : (rows - 11) / 2;
    // At least one row is shown even when the arithmetic goes to zero or below on a tight screen.
    const std::size_t shown = static_cast<std::size_t>(std::max(list_rows, 1));
    // Once the focus passes the first page it sits on the last row shown: with 6 rows and focus 8,
    // rows 3 to 8 are drawn.
    const std::size_t first = state.focus < shown ? 0 : state.focus - shown + 1;
    for (std::size_t i = 0; i < shown && first + i < state.entries.size(); ++i) {
      const std::size_t index = first + i;
      const LibraryEntry& entry = state.entries[index];
      const bool focused = index == state.focus;
      std::string text = focused ? ">" : " ";
      // The star marks the entry whose selection key is this session's selection.
      text += state.selection && *state.selection == selection_key(entry.app) ? "* " : "  ";
      text += hide_text(entry_label(entry), entry.app.management_key);
      frame.put(5 + static_cast<int>(i), 2, focused ? Style::kBoldCyan : Style::kPlain, text,
                list_width);
    }
    if (side_by_side) {
      draw_pane(state, frame, 5, columns / 2 + 1, columns_of(columns - (columns / 2 + 3)));
    } else {
      draw_pane(state, frame, list_rows + 6, 2, width);
    }
  }
  frame.put(rows - 4, 2, Style::kBoldCyan, state.status, width);
  // At 80 columns or more the hints fit in their wide split.
  const auto& hints = columns >= 80 ? kHintsWide : kHintsNarrow;
  frame.put(rows - 2, 2, Style::kDim, hints[0], width);
  frame.put(rows - 1, 2, Style::kDim, hints[1], width);
}

void draw_editor(const LibraryState& state, Frame& frame) {
  const TitleNotesEditor& editor = *state.editor;
  const LibraryEntry& entry = state.entries[state.focus];
  const int rows = frame.rows();
  const std::size_t width = columns_of(frame.columns() - 4);
  const bool title = editor.field == EditorField::kTitle;
  frame.put(3, 2, Style::kBoldCyan, title ? kTitleLabel : kNotesLabel, width);
  // When `hide_text` would change the buffer, neither the text nor the cursor is drawn, only the
  // notice.
  if (hide_text(editor.buffer, entry.app.management_key) != editor.buffer) {
    frame.put(5, 2, Style::kDim, kHiddenLooksLikeCredential, width);
  } else {
    const auto lines = wrap_lines(editor.buffer, width);
    std::size_t cursor_line = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      // The cursor's line is the last wrapped line beginning at or before it.
      if (lines[i].begin <= editor.cursor) cursor_line = i;
    }
    const std::size_t shown = static_cast<std::size_t>(std::max(rows - 9, 1));
    // Scrolls the same way as the list, keeping the cursor's line on screen.
    const std::size_t first = cursor_line < shown ? 0 : cursor_line - shown + 1;
    const std::string_view buffer = editor.buffer;
    for (std::size_t i = 0; i < shown && first + i < lines.size(); ++i) {
      const LineRange& line = lines[first + i];
      frame.put(5 + static_cast<int>(i), 2, Style::kPlain,
                buffer.substr(line.begin, line.end - line.begin), width);
    }
    const LineRange& at = lines[cursor_line];
    // The column is the display width of the cleaned text before the cursor, so wide characters
    // move it by their width.
    const std::string before = clean_display_text(buffer.substr(at.begin, editor.cursor - at.begin));
    frame.show_cursor({5 + static_cast<int>(cursor_line - first),
                       2 + static_cast<int>(display_width(before))});
  }
  frame.put(rows - 3, 2, Style::kBoldCyan, state.status, width);
  frame.put(rows - 2, 2, Style::kDim, title ? kTitleHint : kNotesHint, width);
}

}  // namespace

Result<void> reload_library(LibraryState& state) {
  // The focused app's key is taken before the reload so the focus can follow that app to its new
  // index.
  const std::optional<std::string> focused =
      state.entries.empty() ? std::nullopt
                            : std::optional(selection_key(state.entries[state.focus].app));
  auto entries = load_library(state.paths, state.filter);
  if (!entries) return fail(entries.error());
  auto selection = read_selection(state.paths, state.session);
  if (!selection) return fail(selection.error());
  // State changes only after both reads succeed, so a failed reload leaves the list and selection
  // as they were.
  state.entries = std::move(*entries);
  state.selection = std::move(*selection);
  std::optional<std::size_t> found;
  if (focused) found = find_entry(state.entries, *focused);
  // The same app if still present; otherwise the old index clamped to the last entry, or 0 for an
  // empty list.
  state.focus = found ? *found
                      : std::min(state.focus, state.entries.empty() ? 0 : state.entries.size() - 1);
  return {};
}

bool screen_too_small(int columns, int rows) { return columns < kMinColumns || rows < kMinRows; }

KeyOutcome handle_key(LibraryState& state, const KeyEvent& key, int columns, int rows,
                      LookupWorkers& workers) {
  // Ctrl-C and Ctrl-D leave from every screen; an open edit is dropped.
  if (is_ctrl(key, 'c') || is_ctrl(key, 'd')) return KeyOutcome::kQuit;
  // While the screen is too small, every key except Esc and q is ignored.
  if (screen_too_small(columns, rows)) {
    const bool quit = key.code == KeyCode::kEscape || is_plain_char(key, 'q');
    return quit ? KeyOutcome::kQuit : KeyOutcome::kContinue;
  }
  // The key may close the details view, so the scroll is clamped only if it is still open.
  if (state.details) {
    details_key(state.details, key, rows, state.entries[state.focus], workers);
    if (state.details) clamp_details_scroll(*state.details, columns, rows);
    return KeyOutcome::kContinue;
  }
  if (state.editor) return editor_key(state, key);
  return list_key(state, key, workers);
}

void handle_paste(LibraryState& state, const PasteEvent& paste, int columns, int rows) {
  // A paste is ignored unless the editor is open on a screen big enough, with no details view over
  // it.
  if (!state.editor || state.details || screen_too_small(columns, rows)) return;
  // A truncated paste is refused without trying to insert; otherwise `insert` refuses as a whole,
  // so a paste that is too long changes nothing.
  if (paste.truncated || !state.editor->insert(paste.text)) state.status = kPasteTooLong;
}

void draw_screen(LibraryState& state, Frame& frame) {
  if (screen_too_small(frame.columns(), frame.rows())) {
    draw_too_small(frame);
    return;
  }
  // The header is drawn above every view except the too-small message.
  frame.put(1, 2, Style::kBold, kHeader, columns_of(frame.columns() - 4));
  if (state.details) {
    draw_details(*state.details, frame);
  } else if (state.editor) {
    draw_editor(state, frame);
  } else {
    draw_list(state, frame);
  }
}

}  // namespace keplux
