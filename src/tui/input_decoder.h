// Turning the bytes a terminal sends into key presses and pastes: UTF-8 characters, control
// keys, CSI and SS3 sequences for the cursor and editing keys, and bracketed pastes. A lone
// ESC is only known to be the Esc key once no more bytes follow it for a moment, so the caller
// reports that pause with `flush`.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace keplux {

enum class KeyCode {
  kChar,  // a printable character in `ch`
  kEnter, kTab, kBackspace, kDelete, kEscape,
  kUp, kDown, kLeft, kRight, kHome, kEnd, kPageUp, kPageDown,
  kCtrl,    // Ctrl with the letter (lower case) in `ch`
  kUnknown  // a sequence we do not bind; ignored everywhere
};

struct KeyEvent {
  KeyCode code = KeyCode::kUnknown;
  char32_t ch = 0;
  bool alt = false;   // preceded by ESC (Alt or Meta)
  bool ctrl = false;  // a Ctrl modifier reported in a CSI sequence
  bool operator==(const KeyEvent&) const = default;
};

struct PasteEvent {
  std::string text;        // at most kPasteLimit bytes
  bool truncated = false;  // the paste was longer; the rest was dropped
  bool operator==(const PasteEvent&) const = default;
};

using InputEvent = std::variant<KeyEvent, PasteEvent>;

// More than any editor can hold; a longer paste is cut here and refused by the editor anyway.
inline constexpr std::size_t kPasteLimit = 64 * 1024;

class InputDecoder {
 public:
  void feed(std::string_view bytes);

  // The next complete event. With `flush`, an incomplete escape sequence at the end is decoded
  // as far as it goes (a lone ESC becomes the Esc key); without, it waits for more bytes.
  std::optional<InputEvent> next(bool flush = false);

  // Bytes waiting to complete a sequence (or a paste in progress).
  bool pending() const { return start_ < buffer_.size() || in_paste_; }

 private:
  std::optional<InputEvent> next_paste_part();
  std::string buffer_;
  std::size_t start_ = 0;  // consumed prefix of buffer_
  bool in_paste_ = false;
  PasteEvent paste_;
};

}  // namespace keplux
