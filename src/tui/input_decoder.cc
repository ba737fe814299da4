#include "tui/input_decoder.h"

#include "platform/utf8.h"

namespace keplux {
namespace {

constexpr std::string_view kPasteEnd = "\x1b[201~";
// A CSI sequence longer than this is junk: it is consumed and ignored.
constexpr std::size_t kMaxSequence = 64;

struct Decoded {
  std::optional<KeyEvent> key;  // nothing: not complete yet
  std::size_t length = 0;
  bool paste_start = false;
};

KeyEvent key(KeyCode code, char32_t ch = 0) { return KeyEvent{code, ch, false, false}; }

// Length of a UTF-8 sequence from its lead byte; 0 for a byte that cannot lead.
std::size_t utf8_length(unsigned char lead) {
  return lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
}

KeyEvent control_key(unsigned char byte) {
  switch (byte) {
    case '\r': case '\n': return key(KeyCode::kEnter);
    case '\t': return key(KeyCode::kTab);
    case 0x08: case 0x7F: return key(KeyCode::kBackspace);
    case 0x1B: return key(KeyCode::kEscape);
    case 0x00: return key(KeyCode::kCtrl, '@');
    default: break;
  }
  if (byte <= 0x1A) return key(KeyCode::kCtrl, static_cast<char32_t>('a' + byte - 1));
  return key(KeyCode::kCtrl, static_cast<char32_t>(byte + 0x40));  // 0x1C-0x1F: \ ] ^ _
}

KeyEvent cursor_key(char final_byte) {
  switch (final_byte) {
    case 'A': return key(KeyCode::kUp);
    case 'B': return key(KeyCode::kDown);
    case 'C': return key(KeyCode::kRight);
    case 'D': return key(KeyCode::kLeft);
    case 'H': return key(KeyCode::kHome);
    case 'F': return key(KeyCode::kEnd);
    default: return key(KeyCode::kUnknown);
  }
}

KeyEvent tilde_key(unsigned number) {
  switch (number) {
    case 1: case 7: return key(KeyCode::kHome);
    case 4: case 8: return key(KeyCode::kEnd);
    case 3: return key(KeyCode::kDelete);
    case 5: return key(KeyCode::kPageUp);
    case 6: return key(KeyCode::kPageDown);
    default: return key(KeyCode::kUnknown);
  }
}

// ESC [ params final. `text` starts at the ESC.
Decoded decode_csi(std::string_view text, bool flush) {
  std::size_t i = 2;
  while (i < text.size() && i < kMaxSequence) {
    const unsigned char b = text[i];
    if (b >= 0x40 && b <= 0x7E) break;
    if (b < 0x20 || b > 0x3F) return {key(KeyCode::kUnknown), i};  // broken: drop what we saw
    ++i;
  }
  if (i >= kMaxSequence) return {key(KeyCode::kUnknown), i};
  if (i >= text.size()) {
    if (flush) return {key(KeyCode::kUnknown), text.size()};
    return {std::nullopt, 0};
  }
  const char final_byte = text[i];
  const std::string_view params = text.substr(2, i - 2);
  // Numeric parameters separated by ';'; the second one, when present, carries the modifiers.
  unsigned numbers[2] = {0, 0};
  std::size_t index = 0;
  bool plain = true;
  for (char c : params) {
    if (c == ';') {
      if (++index >= 2) break;
    } else if (c >= '0' && c <= '9') {
      if (numbers[index] < 100000) numbers[index] = numbers[index] * 10 + static_cast<unsigned>(c - '0');
    } else {
      plain = false;  // private markers such as '<' or '?': not a key we bind
    }
  }
  Decoded out{key(KeyCode::kUnknown), i + 1};
  if (!plain) return out;
  if (final_byte == '~') {
    if (numbers[0] == 200 && index == 0) {
      out.key.reset();
      out.paste_start = true;
      return out;
    }
    out.key = tilde_key(numbers[0]);
  } else {
    out.key = cursor_key(final_byte);
  }
  if (numbers[1] > 1) {
    const unsigned modifiers = numbers[1] - 1;
    out.key->alt = (modifiers & 2) != 0;
    out.key->ctrl = (modifiers & 4) != 0;
  }
  return out;
}

// One key without a leading ESC: a control byte, ASCII or a UTF-8 character.
Decoded decode_plain(std::string_view text, bool flush) {
  const unsigned char b = text[0];
  if (b < 0x20 || b == 0x7F) return {control_key(b), 1};
  if (b < 0x80) return {key(KeyCode::kChar, b), 1};
  const std::size_t length = utf8_length(b);
  if (length == 0) return {key(KeyCode::kUnknown), 1};
  if (text.size() < length) {
    bool prefix_ok = true;
    for (std::size_t k = 1; k < text.size(); ++k) {
      prefix_ok = prefix_ok && (static_cast<unsigned char>(text[k]) & 0xC0) == 0x80;
    }
    if (prefix_ok && !flush) return {std::nullopt, 0};
    return {key(KeyCode::kUnknown), 1};
  }
  std::size_t pos = 0;
  auto c = next_code_point(text.substr(0, length), pos);
  if (!c) return {key(KeyCode::kUnknown), 1};
  if (is_control_code_point(*c)) return {key(KeyCode::kUnknown), length};
  return {key(KeyCode::kChar, *c), length};
}

Decoded decode_one(std::string_view text, bool flush) {
  if (text[0] != 0x1B) return decode_plain(text, flush);
  if (text.size() == 1) {
    if (flush) return {key(KeyCode::kEscape), 1};
    return {std::nullopt, 0};
  }
  if (text[1] == '[') return decode_csi(text, flush);
  if (text[1] == 'O') {  // SS3: cursor keys in application mode
    if (text.size() < 3) {
      if (flush) return {key(KeyCode::kUnknown), text.size()};
      return {std::nullopt, 0};
    }
    return {cursor_key(text[2]), 3};
  }
  if (text[1] == 0x1B) return {key(KeyCode::kEscape), 1};
  Decoded inner = decode_plain(text.substr(1), flush);  // Alt (Meta) with a key
  if (!inner.key) return inner;
  inner.key->alt = true;
  inner.length += 1;
  return inner;
}

}  // namespace

void InputDecoder::feed(std::string_view bytes) {
  // Consumed bytes go first, so the buffer holds at most an unfinished sequence (or the tail of
  // a paste that may be the start of its end marker) plus the new bytes.
  buffer_.erase(0, start_);
  start_ = 0;
  buffer_.append(bytes);
}

std::optional<InputEvent> InputDecoder::next_paste_part() {
  std::string_view rest = std::string_view(buffer_).substr(start_);
  const auto end = rest.find(kPasteEnd);
  // Without the end marker, everything but a possible start of it belongs to the paste.
  const std::size_t take = end != std::string_view::npos ? end
                           : rest.size() >= kPasteEnd.size() ? rest.size() - (kPasteEnd.size() - 1)
                                                             : 0;
  const std::size_t room = kPasteLimit - paste_.text.size();
  paste_.text.append(rest.substr(0, std::min(take, room)));
  if (take > room) paste_.truncated = true;
  start_ += take;
  if (end == std::string_view::npos) return std::nullopt;
  start_ += kPasteEnd.size();
  in_paste_ = false;
  PasteEvent done = std::move(paste_);
  paste_ = PasteEvent{};
  return done;
}

std::optional<InputEvent> InputDecoder::next(bool flush) {
  while (true) {
    if (in_paste_) {
      auto done = next_paste_part();
      if (!done) return std::nullopt;
      return done;
    }
    if (start_ >= buffer_.size()) {
      buffer_.clear();
      start_ = 0;
      return std::nullopt;
    }
    Decoded decoded = decode_one(std::string_view(buffer_).substr(start_), flush);
    if (decoded.paste_start) {
      start_ += decoded.length;
      in_paste_ = true;
      continue;
    }
    if (!decoded.key) return std::nullopt;
    start_ += decoded.length;
    return InputEvent{*decoded.key};
  }
}

}  // namespace keplux
