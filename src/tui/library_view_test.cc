/*
 * Tests drive the library screen only through its public functions: each test saves apps into a
 * temporary app home, reloads a LibraryState, feeds it key presses and pastes, then checks the
 * state, what reached the store, and the text drawn into a Frame. The fixture holds one state
 * bound to the home's paths and the session "named-view", plus LookupWorkers built over a
 * ControlledLookup, so a test decides when a live lookup answers. row_text turns a drawn row back
 * into a plain string, so layouts are compared as text.
 */
#include "tui/library_view.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/files.h"
#include "support/stored_apps.h"
#include "secrets/credential.h"
#include "store/labels.h"
#include "store/private_json.h"
#include "tui/display_text.h"
#include "store/selection.h"

namespace keplux {
namespace {

using test::AppHome;
using test::kTestKey;
using test::loopback_app;

// The status expected when a paste is refused for length; the title test checks it after a paste
// that would pass 80 characters.
constexpr std::string_view kPasteTooLong = "Title: up to 80 characters. Notes: up to 4096 bytes.";

// Builds a character key with both boolean fields false; key() below does the same for a
// non-character key, with code point 0.
KeyEvent ch(char32_t c) { return KeyEvent{KeyCode::kChar, c, false, false}; }
KeyEvent key(KeyCode code) { return KeyEvent{code, 0, false, false}; }

// Everything drawn on one row, texts joined at their columns.
std::string row_text(const Frame& frame, int row) {
  // Each span is placed by padding with spaces up to its column, measured in display width, so a
  // wide character before it counts as two columns: spans "a" at column 2 and "b" at column 5 give
  // "  a  b".
  std::string text;
  for (const Span& span : frame.row(row)) {
    while (display_width(text) < static_cast<std::size_t>(span.column)) text += ' ';
    text += span.text;
  }
  return text;
}

// A lookup that answers only when told to (or gives up when cancelled).
struct ControlledLookup {
  // Shared through a pointer so the lambda's copy and the test see one counter; storing 1 releases
  // every waiting lookup.
  std::shared_ptr<std::atomic<int>> answers = std::make_shared<std::atomic<int>>(0);
  LiveLookup lookup() {
    return [answers = answers](const StoredApp& app, const std::atomic<bool>& cancel)
               -> Result<nlohmann::json> {
      // Polls every 2 ms until answered or cancelled, so a cancelled lookup fails rather than
      // answering late.
      while (answers->load() == 0 && !cancel.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      if (cancel.load()) return fail("cancelled");
      // The details test reads this answer back under "live".
      return nlohmann::json{{"appId", app.app_id}, {"state", "active"}};
    };
  }
};

class LibraryViewTest : public ::testing::Test {
 protected:
  // The selection is kept per session, so read_selection below is asked about "named-view".
  void SetUp() override {
    state.paths = home.paths();
    state.session = "named-view";
  }

  // Every app sits on loopback port 8642 and differs by ID; a failed ASSERT here returns only from
  // the helper, and the test goes on.
  void save(const std::string& id, std::optional<std::string> title = std::nullopt,
            std::optional<std::string> notes = std::nullopt) {
    ASSERT_TRUE(add_app(home.paths(), loopback_app(8642, id)));
    if (title) {
      ASSERT_TRUE(set_label(home.paths(), loopback_app(8642, id), "name", *title));
    }
    if (notes) {
      ASSERT_TRUE(set_label(home.paths(), loopback_app(8642, id), "notes", *notes));
    }
  }

  // state.entries is a snapshot, so load comes after all saves.
  void load() { ASSERT_TRUE(reload_library(state)); }

  // 100 x 30 is the default screen; the outcome is kept in last for the quit checks.
  void press(const KeyEvent& k, int columns = 100, int rows = 30) {
    last = handle_key(state, k, columns, rows, workers);
  }
  void type(std::string_view text) {
    // Each byte is a separate character key; the cast keeps bytes above 0x7F from turning
    // negative.
    for (char c : text) press(ch(static_cast<unsigned char>(c)));
  }

  Frame draw(int columns = 100, int rows = 30) {
    Frame frame(columns, rows);
    draw_screen(state, frame);
    return frame;
  }

  std::vector<std::string> order() const {
    std::vector<std::string> ids;
    for (const auto& e : state.entries) ids.push_back(e.app.app_id);
    return ids;
  }

  AppHome home;
  LibraryState state;
  ControlledLookup controlled;
  // Declared after controlled so the member order builds the workers over its lookup.
  LookupWorkers workers{controlled.lookup()};
  KeyOutcome last = KeyOutcome::kContinue;
};

TEST_F(LibraryViewTest, SortsByLabelWithoutCaseThenByGatewayAndId) {
  // Expected order: alpha before Zeta despite case, the untitled app between them by its ID, and
  // Ärger last.
  save("zzzzzzzzzzz2", "alpha");
  save("aaaaaaaaaaa2", "Zeta");
  save("mmmmmmmmmmm2");                // untitled: sorted by its ID among the titles
  save("bbbbbbbbbbb2", "Ärger");
  load();
  EXPECT_EQ(order(), (std::vector<std::string>{"zzzzzzzzzzz2", "mmmmmmmmmmm2", "aaaaaaaaaaa2",
                                               "bbbbbbbbbbb2"}));
}

TEST_F(LibraryViewTest, MovesSelectsUnselectsAndReloads) {
  for (std::string id : {"aaaaaaaaaaa2", "bbbbbbbbbbb2", "ccccccccccc2"}) save(id);
  load();
  // Up at the top stays at 0; j then two Downs stop at 2; End then k ends at 1.
  press(key(KeyCode::kUp));
  EXPECT_EQ(state.focus, 0u);
  press(ch('j'));
  press(key(KeyCode::kDown));
  press(key(KeyCode::kDown));
  EXPECT_EQ(state.focus, 2u);  // stays at the last
  press(key(KeyCode::kHome));
  EXPECT_EQ(state.focus, 0u);
  press(key(KeyCode::kEnd));
  press(ch('k'));
  EXPECT_EQ(state.focus, 1u);

  press(key(KeyCode::kEnter));
  EXPECT_EQ(state.status, "Selected for this session.");
  const std::string key_b = selection_key(loopback_app(8642, "bbbbbbbbbbb2"));
  EXPECT_EQ(read_selection(home.paths(), "named-view").value(), key_b);
  // Entries begin on row 5, so row 6 is the focused second entry: ">" marks the focus and "*" the
  // selection, which becomes a space after u.
  EXPECT_EQ(row_text(draw(60, 30), 6), "  >* bbbbbbbbbbb2");

  press(ch('u'));
  EXPECT_EQ(state.status, "No app selected. Saved apps are unchanged.");
  EXPECT_EQ(read_selection(home.paths(), "named-view").value(), std::nullopt);
  EXPECT_EQ(row_text(draw(60, 30), 6), "  >  bbbbbbbbbbb2");

  // Another process removes the focused app and the last one: the focus stays in the list.
  press(key(KeyCode::kEnd));
  // Rewriting apps.json directly stands for another process changing the store.
  auto database = load_store(home.paths()).value();
  database.apps.erase(selection_key(loopback_app(8642, "ccccccccccc2")));
  ASSERT_TRUE(replace_private_json(home.paths().data, "apps.json",
                                   encode_database(database)));
  press(ch('r'));
  EXPECT_EQ(state.status, "Library reloaded.");
  EXPECT_EQ(state.entries.size(), 2u);
  // Focus was 2 after End; with two entries left it is limited to 1.
  EXPECT_EQ(state.focus, 1u);

  press(ch('q'));
  EXPECT_EQ(last, KeyOutcome::kQuit);
}

TEST_F(LibraryViewTest, EditsATitleWithinTheLimits) {
  save("aaaaaaaaaaa2", "Old");
  load();
  press(ch('t'));
  ASSERT_TRUE(state.editor);
  EXPECT_EQ(state.editor->buffer, "Old");
  // Three backspaces empty "Old"; the pasted CRLF becomes one space.
  for (int i = 0; i < 3; ++i) press(key(KeyCode::kBackspace));
  handle_paste(state, PasteEvent{"two\r\nlines"}, 100, 30);
  EXPECT_EQ(state.editor->buffer, "two lines");

  // A paste past 80 characters is refused whole, with the limit in the status.
  handle_paste(state, PasteEvent{std::string(72, 'x')}, 100, 30);
  EXPECT_EQ(state.status, kPasteTooLong);
  EXPECT_EQ(state.editor->buffer, "two lines");
  // " 漢字" brings the count to 12, so 68 more reach 80.
  handle_paste(state, PasteEvent{" 漢字"}, 100, 30);
  type(std::string(68, 'y'));                  // reaches exactly 80 characters
  EXPECT_EQ(count_chars(state.editor->buffer), 80u);
  press(ch(U'z'));                             // the 81st is dropped silently
  EXPECT_EQ(count_chars(state.editor->buffer), 80u);

  const Frame editing = draw(60, 20);
  EXPECT_EQ(row_text(editing, 3), "  Local title");
  EXPECT_EQ(row_text(editing, 18), "  Enter save · Esc cancel · empty clears");
  ASSERT_TRUE(editing.cursor());
  // 80 characters take 82 columns since both ideographs are two wide; 55 fit on the first line at
  // 60 columns, leaving 27 on the second.
  EXPECT_EQ(editing.cursor()->row, 5 + 1);  // 82 columns of text: 55 on the first line
  EXPECT_EQ(editing.cursor()->column, 2 + 27);

  press(key(KeyCode::kEnter));
  EXPECT_FALSE(state.editor);
  EXPECT_EQ(state.status, "Saved locally.");
  EXPECT_EQ(label_for(home.paths(), loopback_app(8642, "aaaaaaaaaaa2"))->name,
            "two lines 漢字" + std::string(68, 'y'));

  press(ch('t'));
  type("zzz");
  press(key(KeyCode::kEscape));
  EXPECT_EQ(state.status, "Edit cancelled.");
  // Escape leaves the saved title untouched.
  EXPECT_EQ(*state.entries[0].title, "two lines 漢字" + std::string(68, 'y'));
}

TEST_F(LibraryViewTest, NotesKeepLinesAndRefuseCredentials) {
  save("aaaaaaaaaaa2");
  load();
  press(ch('n'));
  type("first");
  // In the notes editor Enter adds a line break, and Ctrl-S saves.
  press(key(KeyCode::kEnter));
  type("second");
  press(KeyEvent{KeyCode::kCtrl, 's', false, false});
  EXPECT_EQ(state.status, "Saved locally.");
  EXPECT_EQ(state.entries[0].notes, "first\nsecond");
  const Frame list = draw(100, 30);
  // At 100 columns each note line is drawn beside the list from column 51.
  EXPECT_EQ(row_text(list, 8), std::string(51, ' ') + "first");
  EXPECT_EQ(row_text(list, 9), std::string(51, ' ') + "second");

  press(ch('n'));
  handle_paste(state, PasteEvent{" my key " + kTestKey}, 100, 30);
  // Text that looks like a credential hides the whole editor line and its cursor, and saving is
  // refused.
  EXPECT_EQ(row_text(draw(), 5), "  [hidden: looks like a credential]");
  EXPECT_FALSE(draw().cursor());
  press(KeyEvent{KeyCode::kCtrl, 's', false, false});
  EXPECT_EQ(state.status, "Keep private credentials out of app names and notes");
  EXPECT_TRUE(state.editor);  // still open, nothing written
  EXPECT_EQ(label_for(home.paths(), loopback_app(8642, "aaaaaaaaaaa2"))->notes, "first\nsecond");
  // Ctrl-C quits even with an editor open.
  press(KeyEvent{KeyCode::kCtrl, 'c', false, false});
  EXPECT_EQ(last, KeyOutcome::kQuit);
}

TEST_F(LibraryViewTest, LayoutFollowsTheScreenSize) {
  save("aaaaaaaaaaa2", "Title", "note line\nsecond");
  load();
  // From 90 columns the pane sits beside the list, below that under it.
  const Frame wide = draw(90, 20);
  // At 90 columns the pane starts at column 46: "  >  Title" is 10 wide, so 36 spaces follow.
  EXPECT_EQ(row_text(wide, 5), "  >  Title" + std::string(46 - 10, ' ') +
                                   "https://aaaaaaaaaaa2.keplux.app/");
  const Frame narrow = draw(89, 20);
  EXPECT_EQ(row_text(narrow, 5), "  >  Title");
  EXPECT_EQ(row_text(narrow, 10), "  https://aaaaaaaaaaa2.keplux.app/");  // (20-11)/2 + 6
  EXPECT_EQ(row_text(narrow, 11), "  App aaaaaaaaaaa2");
  EXPECT_EQ(row_text(narrow, 18), "  ↑↓ browse · Enter select · u unselect · d details · t title · n notes");
  // At 79 columns the hint drops the unselect and details keys.
  EXPECT_EQ(row_text(draw(79, 20), 18), "  ↑↓ browse · Enter select · t title · n notes");

  // 39 columns and 13 rows are each one below the minimum, and both show the resize message.
  for (auto [columns, rows] : {std::pair{39, 30}, std::pair{80, 13}}) {
    const Frame small = draw(columns, rows);
    EXPECT_EQ(row_text(small, 0), "Keplux — a little more room, please.");
    EXPECT_EQ(row_text(small, 2), "Resize to 40 × 14. Ctrl-C exits.");
    for (int r : {1, 3, 4, 5}) EXPECT_EQ(row_text(small, r), "") << r;
    press(ch('t'), columns, rows);
    EXPECT_FALSE(state.editor);  // only q and Esc act
    press(key(KeyCode::kEscape), columns, rows);
    EXPECT_EQ(last, KeyOutcome::kQuit);
  }
}

TEST_F(LibraryViewTest, StoredTextIsShownInert) {
  // The store refuses such labels when it reads them; the screen must not depend on that alone.
  state.entries = {LibraryEntry{loopback_app(8642, "aaaaaaaaaaa2"),
                                "\x1b[2J\x1b]0;pwn\x07" "evil", "\x1b[31mred\x9b" "2J"}};
  const Frame frame = draw(60, 30);
  for (int r = 0; r < frame.rows(); ++r) {
    for (const Span& span : frame.row(r)) {
      for (unsigned char c : span.text) EXPECT_TRUE(c >= 0x20 && c != 0x7F) << r;
      // U+009B in its two-byte UTF-8 form must not reach the frame either.
      EXPECT_EQ(span.text.find("\xc2\x9b"), std::string::npos);
    }
  }
  // The escape, BEL and C1 bytes are gone; their printable remainder stays as text.
  EXPECT_EQ(row_text(frame, 5), "  >  [2J]0;pwnevil");
}

TEST_F(LibraryViewTest, DetailsHideSecretsAndIgnoreLateResults) {
  save("aaaaaaaaaaa2", std::nullopt, "key " + std::string("is elsewhere"));
  load();
  press(ch('d'));
  ASSERT_TRUE(state.details);
  EXPECT_EQ(state.details->status, "Loading live details…");
  // Before any lookup returns, the management key is redacted and "live" is null.
  std::string text = details_text(*state.details);
  EXPECT_NE(text.find("\"managementKey\": \"[redacted]\""), std::string::npos);
  EXPECT_EQ(text.find(kTestKey), std::string::npos);
  EXPECT_NE(text.find("\"live\": null"), std::string::npos);

  // s toggles between revealing and hiding secrets.
  press(ch('s'));
  EXPECT_EQ(state.details->status,
            "Credentials are visible on this terminal. Screenshots/logs can capture them.");
  EXPECT_NE(details_text(*state.details).find(kTestKey), std::string::npos);
  press(ch('s'));
  EXPECT_EQ(state.details->status, "Secrets hidden.");

  // Refreshing abandons the first lookup; only the second one's answer is shown.
  auto first = state.details->pending;
  press(ch('r'));
  EXPECT_TRUE(first->cancel.load());
  controlled.answers->store(1);
  while (!poll_details(*state.details)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(state.details->status, "Live details loaded. Secrets hidden unless revealed.");
  EXPECT_EQ(state.details->document["live"]["state"], "active");

  // Scrolling: End then Up is one line above the bottom; PageDown stops at the last page.
  const int rows = 16;  // a page of 7 lines
  // Keys that arrive together (no redraw between them) still move from the visible position.
  press(key(KeyCode::kEnd), 100, rows);
  // End scrolls to the bottom; Up moves one line, two PageDowns stop at the bottom again, and
  // drawing keeps that position.
  const std::size_t bottom = state.details->scroll;
  EXPECT_GT(bottom, 0u);
  press(key(KeyCode::kUp), 100, rows);
  EXPECT_EQ(state.details->scroll, bottom - 1);
  press(key(KeyCode::kPageDown), 100, rows);
  press(key(KeyCode::kPageDown), 100, rows);
  EXPECT_EQ(state.details->scroll, bottom);
  Frame frame(100, rows);
  draw_screen(state, frame);
  EXPECT_EQ(state.details->scroll, bottom);

  // Escape closes the details view without quitting.
  press(key(KeyCode::kEscape));
  EXPECT_FALSE(state.details);
  EXPECT_EQ(last, KeyOutcome::kContinue);
}

TEST_F(LibraryViewTest, DetailsReportFailuresAndVanishedWorkers) {
  save("aaaaaaaaaaa2");
  load();
  // One lookup fails with a message and one throws; each status shows how the failure is reported,
  // and the saved details remain while "live" stays null.
  LookupWorkers failing([](const StoredApp&, const std::atomic<bool>&) -> Result<nlohmann::json> {
    return fail("Live details returned HTTP 503");
  });
  LookupWorkers throwing([](const StoredApp&, const std::atomic<bool>&) -> Result<nlohmann::json> {
    throw std::runtime_error("boom");
  });
  struct Case {
    LookupWorkers* workers;
    std::string status;
  } cases[] = {
      {&failing, "Live details returned HTTP 503. Saved details are still available."},
      {&throwing, "Live lookup stopped. Saved details are still available."},
  };
  for (auto& c : cases) {
    // open_details replaces the view each round, with that case's workers.
    open_details(state.details, state.entries[0], *c.workers);
    while (!poll_details(*state.details)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(state.details->status, c.status);
    EXPECT_TRUE(state.details->document["live"].is_null());
    EXPECT_TRUE(state.details->document["saved"].is_object());
  }
}

}  // namespace
}  // namespace keplux
