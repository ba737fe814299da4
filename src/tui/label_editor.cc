/*
 * Cleans text bound for a title or notes buffer and edits that buffer in place, with the cursor as
 * a byte offset on a UTF-8 character boundary. `insert` cleans first and checks both limits on the
 * cleaned result, so removed bytes never count; it refuses as a whole or inserts and moves the
 * cursor past the new bytes. `left` and `right` step over continuation bytes, and `backspace` and
 * `delete_next` reuse them to find the byte span of one character to erase.
 */
#include "tui/label_editor.h"

#include "platform/utf8.h"
#include "tui/display_text.h"

namespace keplux {
namespace {

// A continuation byte has the form 10xxxxxx: masking with 0xC0 keeps the top two bits to compare
// with 0x80.
bool is_continuation(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

}  // namespace

std::string clean_inserted_text(std::string_view text, EditorField field) {
  const char line_break = field == EditorField::kTitle ? ' ' : '\n';
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    // On success `pos` is past the code point and `start` marks its first byte, so the original
    // bytes are copied unchanged.
    auto c = next_code_point(text, pos);
    if (!c) {
      ++pos;  // not UTF-8: nothing a label may hold
      continue;
    }
    if (*c == '\r') {
      // CR LF counts as one break: in a title "a\r\nb" becomes "a b", not "a  b".
      if (pos < text.size() && text[pos] == '\n') ++pos;
      out += line_break;
    } else if (*c == '\n') {
      out += line_break;
    } else if (*c == '\t') {
      out += ' ';
    } else if (!is_unshown_char(*c)) {
      out.append(text.substr(start, pos - start));
    }
  }
  return out;
}

std::size_t count_chars(std::string_view text) {
  std::size_t n = 0;
  // Counts every byte that is not a continuation byte, so 漢 (three bytes) counts as one; only
  // meaningful for valid UTF-8.
  for (char byte : text) n += is_continuation(byte) ? 0 : 1;
  return n;
}

TitleNotesEditor TitleNotesEditor::open(EditorField field, std::string_view text) {
  TitleNotesEditor editor{field, std::string(text), text.size()};
  return editor;
}

bool TitleNotesEditor::insert(std::string_view text) {
  const std::string cleaned = clean_inserted_text(text, field);
  // The byte limit holds for both fields: 4,000 + 97 bytes is refused, 4,000 + 96 fits exactly.
  if (buffer.size() + cleaned.size() > kEditorByteLimit) return false;
  if (field == EditorField::kTitle &&
      count_chars(buffer) + count_chars(cleaned) > kTitleCharLimit) {
    return false;
  }
  buffer.insert(cursor, cleaned);
  cursor += cleaned.size();
  return true;
}

void TitleNotesEditor::left() {
  while (cursor > 0) {
    --cursor;
    if (!is_continuation(buffer[cursor])) break;
  }
}

void TitleNotesEditor::right() {
  if (cursor >= buffer.size()) return;
  ++cursor;
  while (cursor < buffer.size() && is_continuation(buffer[cursor])) ++cursor;
}

void TitleNotesEditor::backspace() {
  const std::size_t end = cursor;
  left();
  // Erases from where `left` stopped up to the old cursor; at offset 0 `left` does not move and
  // nothing is erased.
  buffer.erase(cursor, end - cursor);
}

void TitleNotesEditor::delete_next() {
  const std::size_t start = cursor;
  right();
  buffer.erase(start, cursor - start);
  cursor = start;
}

void TitleNotesEditor::line_start() {
  // Searching from cursor - 1 skips a newline just after the cursor; the zero check keeps cursor -
  // 1 from wrapping around.
  const auto newline = cursor == 0 ? std::string::npos : buffer.rfind('\n', cursor - 1);
  cursor = newline == std::string::npos ? 0 : newline + 1;
}

void TitleNotesEditor::line_end() {
  // A cursor already on a '\n' stays put, since that newline ends its own line.
  const auto newline = buffer.find('\n', cursor);
  cursor = newline == std::string::npos ? buffer.size() : newline;
}

}  // namespace keplux
