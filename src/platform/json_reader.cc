/*
 * Implements JsonReader as a forward-only cursor over the text: pos_ only advances, depth_ counts
 * open arrays and objects, and failed_ records the first error so that public calls afterwards
 * return false or nothing. peek classifies the next value by one byte. The container walks step
 * over separators using just_opened_. read_string, read_number and skip_value consume values
 * through scan_string and scan_number, which take a null output to check without storing. finish
 * then requires that only white space is left.
 */
#include "platform/json_reader.h"

#include <nlohmann/json.hpp>

#include "platform/ascii.h"
#include "platform/json_text.h"
#include "platform/utf8.h"

namespace keplux {

namespace {

// Only these four bytes count; form feed is not white space, so "\f{}" fails at peek.
bool is_white_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// U+00E9 gives 0xC0|(0xE9>>6) = 0xC3, then 0x80|(0xE9&0x3F) = 0xA9; U+1F600 gives F0 9F 98 80. The
// only caller passes at most 0x10FFFF, from one escape or a surrogate pair.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace

JsonReader::JsonReader(std::string_view text, std::size_t max_depth)
    : text_(text), max_depth_(max_depth) {
  // The JSON library skips a UTF-8 byte order mark, and refuses a text that starts like one
  // and is not.
  if (!text_.empty() && static_cast<unsigned char>(text_[0]) == 0xEF) {
    if (text_.starts_with("\xEF\xBB\xBF")) {
      pos_ = 3;
    } else {
      // A text that starts with 0xEF but lacks the full mark leaves the reader failed from the
      // start, so every later call returns false or nothing.
      failed_ = true;
    }
  }
}

bool JsonReader::fail() {
  failed_ = true;
  return false;
}

void JsonReader::skip_white_space() {
  while (pos_ < text_.size() && is_white_space(text_[pos_])) ++pos_;
}

// Only the first byte is looked at, so "tru" is reported as kTrue and refused later by
// expect_literal. Reaching the end of the text is a failure.
std::optional<JsonReader::Type> JsonReader::peek() {
  if (failed_) return std::nullopt;
  skip_white_space();
  if (pos_ >= text_.size()) {
    fail();
    return std::nullopt;
  }
  switch (text_[pos_]) {
    case '{': return Type::kObject;
    case '[': return Type::kArray;
    case '"': return Type::kString;
    case 't': return Type::kTrue;
    case 'f': return Type::kFalse;
    case 'n': return Type::kNull;
    default:
      if (text_[pos_] == '-' || is_digit(text_[pos_])) return Type::kNumber;
      fail();
      return std::nullopt;
  }
}

bool JsonReader::enter() {
  // The level is counted before the check: with max_depth 4, the fifth nested '[' or '{' makes
  // depth_ 5 and fails. next_item lowers depth_ again at the matching close.
  if (++depth_ > max_depth_) return fail();
  ++pos_;
  return true;
}

bool JsonReader::begin_object() { return begin_container('{'); }

bool JsonReader::next_member(std::string& key) {
  if (!next_item('}')) return false;
  skip_white_space();
  if (pos_ >= text_.size() || text_[pos_] != '"') return fail();
  key.clear();
  if (!scan_string(&key)) return false;
  skip_white_space();
  if (pos_ >= text_.size() || text_[pos_] != ':') return fail();
  ++pos_;
  return true;
}

bool JsonReader::begin_array() { return begin_container('['); }

bool JsonReader::begin_container(char open) {
  if (failed_ || pos_ >= text_.size() || text_[pos_] != open) return fail();
  // One flag serves all levels: a nested container sets it, its first next_item clears it, and it
  // is still false after the nested close, so the outer level then needs a comma.
  just_opened_ = true;
  return enter();
}

bool JsonReader::next_element() { return next_item(']'); }

bool JsonReader::next_item(char close) {
  if (failed_) return false;
  skip_white_space();
  if (pos_ >= text_.size()) return fail();
  // A close right after a comma, as in "[1,]", never reaches here: the comma branch returns true,
  // and the value read next fails on ']'.
  if (text_[pos_] == close) {
    ++pos_;
    --depth_;
    just_opened_ = false;
    return false;
  }
  if (!just_opened_) {
    if (text_[pos_] != ',') return fail();
    ++pos_;
  }
  just_opened_ = false;
  return true;
}

bool JsonReader::read_string(std::string& out) {
  if (failed_ || pos_ >= text_.size() || text_[pos_] != '"') return fail();
  out.clear();
  return scan_string(&out);
}

bool JsonReader::read_number(std::optional<std::uint64_t>& unsigned_value) {
  return scan_number(&unsigned_value);
}

bool JsonReader::skip_value() {
  auto type = peek();
  if (!type) return false;
  switch (*type) {
    case Type::kObject: {
      if (!begin_object()) return false;
      std::string key;
      // next_member returns false both at '}' and on failure, so failed_ decides the result.
      // Recursion stays within max_depth_ because every level goes through enter.
      while (next_member(key)) {
        if (!skip_value()) return false;
      }
      return !failed_;
    }
    case Type::kArray: {
      if (!begin_array()) return false;
      while (next_element()) {
        if (!skip_value()) return false;
      }
      return !failed_;
    }
    case Type::kString: return scan_string(nullptr);
    case Type::kNumber: return scan_number(nullptr);
    case Type::kTrue: return expect_literal("true");
    case Type::kFalse: return expect_literal("false");
    case Type::kNull: return expect_literal("null");
  }
  return fail();
}

bool JsonReader::finish() {
  if (failed_) return false;
  skip_white_space();
  if (pos_ != text_.size()) return fail();
  return true;
}

bool JsonReader::expect_literal(std::string_view word) {
  // substr stops at the end of the text, so a cut literal mismatches. "nulls" passes here and then
  // fails at the separator expected next.
  if (text_.substr(pos_, word.size()) != word) return fail();
  pos_ += word.size();
  return true;
}

// REQUIRES: text_[pos_] is the opening quote. `out` nothing: check only.
bool JsonReader::scan_string(std::string* out) {
  ++pos_;
  while (true) {
    // A run of plain printable ASCII is taken whole.
    std::size_t start = pos_;
    // Whatever plain_ascii_run returned, the byte loop extends the run to the first control byte,
    // non-ASCII byte, quote or backslash; DEL (0x7F) counts as plain.
    pos_ += plain_ascii_run(text_.substr(pos_), '"', '\\');
    while (pos_ < text_.size()) {
      auto b = static_cast<unsigned char>(text_[pos_]);
      if (b < 0x20 || b >= 0x80 || b == '"' || b == '\\') break;
      ++pos_;
    }
    if (out != nullptr) out->append(text_.data() + start, pos_ - start);
    if (pos_ >= text_.size()) return fail();
    auto b = static_cast<unsigned char>(text_[pos_]);
    if (b == '"') {
      ++pos_;
      return true;
    }
    if (b < 0x20) return fail();  // control characters must be escaped
    if (b >= 0x80) {
      std::size_t from = pos_;
      // next_code_point checks one UTF-8 sequence and moves pos_ past it; the sequence's bytes are
      // copied as they are.
      if (!next_code_point(text_, pos_)) return fail();
      if (out != nullptr) out->append(text_.data() + from, pos_ - from);
      continue;
    }
    // An escape.
    if (pos_ + 1 >= text_.size()) return fail();
    char e = text_[pos_ + 1];
    pos_ += 2;
    char plain = 0;
    switch (e) {
      case '"': plain = '"'; break;
      case '\\': plain = '\\'; break;
      case '/': plain = '/'; break;
      case 'b': plain = '\b'; break;
      case 'f': plain = '\f'; break;
      case 'n': plain = '\n'; break;
      case 'r': plain = '\r'; break;
      case 't': plain = '\t'; break;
      case 'u': break;
      default: return fail();
    }
    if (e != 'u') {
      if (out != nullptr) *out += plain;
      continue;
    }
    // Reads exactly four hex digits at pos_ and advances only on success. Returns -1 for too few
    // bytes or a non-hex digit, otherwise a value from 0 to 0xFFFF.
    auto code_unit = [this]() -> int {
      if (pos_ + 4 > text_.size()) return -1;
      int value = 0;
      for (int k = 0; k < 4; ++k) {
        int digit = hex_digit_value(text_[pos_ + k]);
        if (digit < 0) return -1;
        value = value * 16 + digit;
      }
      pos_ += 4;
      return value;
    };
    int unit = code_unit();
    if (unit < 0) return fail();
    char32_t c = static_cast<char32_t>(unit);
    if (unit >= 0xDC00 && unit <= 0xDFFF) return fail();  // a low surrogate on its own
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      // A high surrogate must be followed by an escaped low one.
      if (pos_ + 2 > text_.size() || text_[pos_] != '\\' || text_[pos_ + 1] != 'u') return fail();
      pos_ += 2;
      int low = code_unit();
      if (low < 0xDC00 || low > 0xDFFF) return fail();
      c = 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) +
          (static_cast<char32_t>(low) - 0xDC00);
    }
    if (out != nullptr) append_utf8(*out, c);
  }
}

// REQUIRES: text_[pos_] is '-' or a digit.
bool JsonReader::scan_number(std::optional<std::uint64_t>* unsigned_value) {
  if (failed_) return false;
  std::size_t start = pos_;
  // A sign with no digit after it, as in "-", fails here. '+' never gets here, because peek does
  // not report it as a number.
  bool negative = text_[pos_] == '-';
  if (negative) ++pos_;
  if (pos_ >= text_.size() || !is_digit(text_[pos_])) return fail();
  // A leading zero ends the integer part; a digit after it is a token of its own, which the
  // caller then refuses where it expects a separator.
  if (text_[pos_] == '0') {
    ++pos_;
  } else {
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
  }
  bool integral = true;
  if (pos_ < text_.size() && text_[pos_] == '.') {
    integral = false;
    ++pos_;
    if (pos_ >= text_.size() || !is_digit(text_[pos_])) return fail();
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
  }
  if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    integral = false;
    ++pos_;
    if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    // The exponent needs a digit after its optional sign, so "1e" and "1e+" fail, just as "1."
    // does above.
    if (pos_ >= text_.size() || !is_digit(text_[pos_])) return fail();
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
  }
  std::string_view token = text_.substr(start, pos_ - start);

  // Reset first, so a value from an earlier read never survives a token that yields none.
  if (unsigned_value != nullptr) unsigned_value->reset();
  if (integral && !negative) {
    std::uint64_t value = 0;
    bool fits = true;
    for (char d : token) {
      auto digit = static_cast<std::uint64_t>(d - '0');
      // Checked before multiplying: 1844674407370955161 followed by 5 still fits (UINT64_MAX), but
      // followed by 6 it does not, and the token goes on to the library check.
      if (value > (UINT64_MAX - digit) / 10) {
        fits = false;
        break;
      }
      value = value * 10 + digit;
    }
    if (fits) {
      if (unsigned_value != nullptr) *unsigned_value = value;
      return true;
    }
  }
  // Any other number is kept only if it is finite as a double; what the JSON library decides
  // for such a token is the rule, so it decides (numbers other than versions are rare here).
  try {
    // Negative, fractional, exponent and too-large integer tokens end up here. The tests show
    // 1e400 and a 401-digit integer refused, while 1e-400 is taken.
    if (nlohmann::json::parse(token, nullptr, /*allow_exceptions=*/false).is_discarded()) {
      return fail();
    }
  } catch (...) {
    return fail();
  }
  return true;
}

}  // namespace keplux
