// A strict pull reader for one JSON document: the caller walks the value it expects and takes
// strings and numbers straight into its own structures, with no tree in between. Large private
// documents are read this way; the tree costs several times the text in memory and time.
//
// It accepts exactly the texts parse_json_text accepts (RFC 8259 as the JSON library reads it: a
// leading byte order mark is skipped, strings are well-formed UTF-8 with paired surrogate
// escapes, a number too large for a double is an error, nothing but white space after the value)
// and refuses nesting deeper than kJsonMaxDepth. A caller that meets a value of a type it does
// not want skips it with skip_value and reads on, so that a document of the wrong shape is still
// told apart from text that is not JSON at all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json_text.h"

namespace keplux {

class JsonReader {
 public:
  enum class Type { kObject, kArray, kString, kNumber, kTrue, kFalse, kNull };

  // `max_depth`: the deepest nesting of arrays and objects taken (a smaller bound for
  // documents that are known to be shallow).
  explicit JsonReader(std::string_view text, std::size_t max_depth = kJsonMaxDepth);

  // The type of the next value, without consuming it; nothing when the text is not JSON there.
  std::optional<Type> peek();

  // Object walk: begin_object consumes '{'; each next_member then reads ", KEY :" (the comma only
  // after the first member) and returns true, positioned before the value, which the caller must
  // read or skip; at '}' it returns false. REQUIRES: peek() said kObject.
  bool begin_object();
  bool next_member(std::string& key);

  // Array walk, as the object walk: begin_array consumes '['; each next_element then reads the
  // comma (only after the first element) and returns true, positioned before the element, which
  // the caller must read or skip; at ']' it returns false. REQUIRES: peek() said kArray.
  bool begin_array();
  bool next_element();

  // The string value, decoded. REQUIRES: peek() said kString.
  bool read_string(std::string& out);

  // A number. `unsigned_value` is set when it is written as an integer without sign, fraction
  // or exponent and fits 64 bits (the JSON library's unsigned numbers), reset otherwise.
  // REQUIRES: peek() said kNumber.
  bool read_number(std::optional<std::uint64_t>& unsigned_value);

  // Consumes any value, checking it as strictly as the rest.
  bool skip_value();

  // After the top-level value: true when only white space is left and nothing failed.
  bool finish();

  // True once the text was found not to be JSON; every call then returns false or nothing.
  bool failed() const { return failed_; }

 private:
  bool fail();
  // Enters the object or array that `open` starts; fails when the next byte is not `open`.
  bool begin_container(char open);
  // Steps over the comma before the next item of the open object or array (none after its
  // opening); false at its closing `close`, which it consumes, or when the text isn't JSON.
  bool next_item(char close);
  void skip_white_space();
  bool expect_literal(std::string_view word);
  bool scan_string(std::string* out);
  bool scan_number(std::optional<std::uint64_t>* unsigned_value);
  bool enter();

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t max_depth_;
  std::size_t depth_ = 0;
  bool failed_ = false;
  bool just_opened_ = false;  // the last token read was '{' or '[': no comma before what follows
};

}  // namespace keplux
