/*
 * Checks how inserted text is cleaned for each field, that a limit refuses an insertion as a
 * whole, and that cursor moves and deletions go by whole characters and lines over multibyte text.
 */
#include "tui/label_editor.h"

#include <gtest/gtest.h>

namespace keplux {
namespace {

TEST(LabelEditor, InsertedTextIsCleaned) {
  struct Case {
    EditorField field;
    std::string_view in;
    std::string_view out;
  } cases[] = {
      {EditorField::kTitle, "two\r\nlines", "two lines"},
      {EditorField::kTitle, "a\nb\rc", "a b c"},
      {EditorField::kNotes, "a\r\nb\rc\nd", "a\nb\nc\nd"},
      {EditorField::kNotes, "tab\there", "tab here"},
      {EditorField::kNotes, "\x1b[2Jx\x7f\xc2\x85y", "[2Jxy"},
      {EditorField::kTitle, "r\u202Etl\u200F\u2067\u061C", "rtl"},
      {EditorField::kTitle, "bad\xffutf8", "badutf8"},
  };
  // In the notes case ESC, DEL and the two-byte C1 control are removed while the printable "[2J"
  // stays; bidirectional marks vanish from the title.
  for (const auto& c : cases) EXPECT_EQ(clean_inserted_text(c.in, c.field), c.out) << c.in;
}

TEST(LabelEditor, LimitsRefuseAnInsertionAsAWhole) {
  auto title = TitleNotesEditor::open(EditorField::kTitle, "");
  const std::string eighty(80, 'x');
  // 79 ASCII characters, then "ab" would make 81 and changes nothing; 漢 is three bytes but one
  // character, making 80, so "y" is refused.
  EXPECT_TRUE(title.insert(std::string(79, 'x')));
  EXPECT_FALSE(title.insert("ab"));  // would make 81
  EXPECT_EQ(title.buffer.size(), 79u);
  EXPECT_TRUE(title.insert("漢"));  // characters, not bytes, count for a title
  EXPECT_FALSE(title.insert("y"));

  auto wide = TitleNotesEditor::open(EditorField::kTitle, "");
  std::string eighty_wide;
  for (int i = 0; i < 80; ++i) eighty_wide += "漢";
  // 80 × 3 = 240 bytes is far under the byte limit, so only the character limit applies and 80
  // exactly fits.
  EXPECT_TRUE(wide.insert(eighty_wide));
  EXPECT_EQ(count_chars(wide.buffer), 80u);

  auto notes = TitleNotesEditor::open(EditorField::kNotes, std::string(4000, 'n'));
  EXPECT_FALSE(notes.insert(std::string(97, 'm')));
  EXPECT_TRUE(notes.insert(std::string(96, 'm')));
  EXPECT_EQ(notes.buffer.size(), 4096u);
  // Cleaning happens first: what is removed does not count against the limit.
  EXPECT_TRUE(notes.insert("\x1b\x1b"));
}

TEST(LabelEditor, CursorMovesByCharactersAndLines) {
  // Bytes are a, b, '\n' (0–2), 漢 (3–5), é (6–7): the cursor opens at 8 and `left` lands on 6.
  auto e = TitleNotesEditor::open(EditorField::kNotes, "ab\n漢é");
  EXPECT_EQ(e.cursor, e.buffer.size());
  e.left();
  EXPECT_EQ(e.cursor, 6u);  // before the two-byte é
  e.backspace();            // removes 漢 (three bytes)
  EXPECT_EQ(e.buffer, "ab\né");
  EXPECT_EQ(e.cursor, 3u);
  e.line_end();
  EXPECT_EQ(e.cursor, e.buffer.size());
  e.line_start();
  EXPECT_EQ(e.cursor, 3u);
  // `left` from 3 stops on the '\n' at 2; rfind from 1 finds no newline, so `line_start` goes to
  // 0.
  e.left();
  e.line_start();
  EXPECT_EQ(e.cursor, 0u);
  e.delete_next();
  EXPECT_EQ(e.buffer, "b\né");
  // "b\né" is four bytes: right goes 0→1→2→4, and the fourth call does nothing at the end.
  e.right();
  e.right();
  e.right();
  e.right();
  EXPECT_EQ(e.cursor, e.buffer.size());
  EXPECT_TRUE(e.insert("x"));
  // From the end of "éx", `line_start` goes to offset 2, just after the newline, where 漢 is
  // inserted.
  e.line_start();
  EXPECT_TRUE(e.insert("漢"));
  EXPECT_EQ(e.buffer, "b\n漢éx");
}

}  // namespace
}  // namespace keplux
