// The title and notes editor: a UTF-8 buffer with a cursor on a character boundary, the
// cleaning of inserted text, and the limits that refuse an insertion as a whole.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace keplux {

inline constexpr std::size_t kTitleCharLimit = 80;       // Unicode scalar values
inline constexpr std::size_t kEditorByteLimit = 4096;   // bytes, title or notes

enum class EditorField { kTitle, kNotes };

// Inserted text as the editor keeps it: CR LF and lone CR become LF, a tab becomes a space, LF
// becomes a space in a title, and the characters the screen never shows are removed. Bytes
// that are not UTF-8 are dropped.
std::string clean_inserted_text(std::string_view text, EditorField field);

// Number of Unicode scalar values in valid UTF-8.
std::size_t count_chars(std::string_view text);

struct TitleNotesEditor {
  EditorField field = EditorField::kTitle;
  std::string buffer;
  std::size_t cursor = 0;  // byte offset, always on a character boundary

  // Opens on `text` with the cursor at its end.
  static TitleNotesEditor open(EditorField field, std::string_view text);

  // Cleans and inserts at the cursor. False, with nothing changed, when the result would break
  // the title's 80 characters or the 4,096-byte buffer limit.
  bool insert(std::string_view text);

  void backspace();    // deletes the character before the cursor
  void delete_next();  // deletes the character after the cursor
  void left();
  void right();
  void line_start();  // Home: start of the cursor's line
  void line_end();    // End: end of the cursor's line
};

}  // namespace keplux
