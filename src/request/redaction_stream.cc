// How the pass keeps member order without building objects: members are written as they
// arrive, each with a comma before all but the first, and their names and start offsets are
// remembered per open object. When an object closes and its names were not already strictly
// ascending, its members are sorted (stably, the last of equal names kept) and rewritten in
// place. Most documents are written once and never moved. A secret-named member's value is
// written as "[redacted]" and the events inside it are skipped (but still checked as JSON).
#include "request/redaction_stream.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <exception>
#include <string>
#include <vector>

#include <nlohmann/detail/conversions/to_chars.hpp>
#include <nlohmann/json.hpp>

#include "secrets/credential.h"
#include "secrets/redaction.h"

namespace keplux {
namespace {

// Moving more than this many times the body's size to order members is refused as costly.
constexpr std::size_t kMaxMoveFactor = 4;

// JSON string text as the library writes it with non-ASCII kept: quote, backslash and the
// C0 controls escaped (\b \t \n \f \r or \u00xx), everything else as it is.
void append_escaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text, run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
  }
  out.append(text, run, text.size() - run);
  out += '"';
}

class RedactingWriter : public nlohmann::json_sax<nlohmann::json> {
 public:
  RedactingWriter(RedactedJson& result, std::string_view own_key, std::size_t body_size)
      : r_(result), out_(result.compact), own_key_(own_key),
        move_budget_(kMaxMoveFactor * std::max<std::size_t>(body_size, 4096)) {}

  bool null() override {
    if (!begin_value(false)) return true;
    out_ += "null";
    return true;
  }
  bool boolean(bool value) override {
    if (begin_value(true)) out_ += value ? "true" : "false";
    return true;
  }
  bool number_integer(number_integer_t value) override { return integer(value); }
  bool number_unsigned(number_unsigned_t value) override { return integer(value); }
  bool number_float(number_float_t value, const string_t&) override {
    if (!begin_value(true)) return true;
    if (!std::isfinite(value)) {
      out_ += "null";
      return true;
    }
    std::array<char, 64> buffer;
    char* end = nlohmann::detail::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    out_.append(buffer.data(), end);
    return true;
  }
  bool string(string_t& value) override {
    if (!begin_value(true)) return true;
    if (contains_credential(value, own_key_)) {
      out_ += kRedactedString;
      r_.replaced = true;
    } else {
      append_escaped(out_, value);
    }
    return true;
  }
  bool binary(binary_t&) override { return false; }  // never produced for text input

  bool start_object(std::size_t) override { return open(true); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool key(string_t& name) override {
    if (skipped_ > 0) return true;
    Frame& frame = frames_.back();
    if (!frame.members.empty()) {
      out_ += ',';
      // std::string compares bytes as unsigned, as the library's sorted objects do.
      if (frame.ordered && !(frame.last_name < name)) frame.ordered = false;
    }
    frame.members.push_back(out_.size());
    if (frame.ordered) frame.last_name = name;
    append_escaped(out_, name);
    out_ += ':';
    secret_member_ = is_secret_name(name);
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  static constexpr std::string_view kRedactedString = "\"[redacted]\"";

  struct Frame {
    bool object;
    std::size_t content_begin;  // just after the opening bracket
    std::size_t elements = 0;   // arrays
    bool ordered = true;        // objects: names strictly ascending so far
    std::string last_name{};    // objects, while ordered
    // Objects: where each member's `"name":` starts in the output. Names are not kept (a flat
    // object of millions of short members would cost more than the body); an object that
    // needs ordering reads them back from the output.
    std::vector<std::size_t> members{};
  };

  bool integer(auto value) {
    if (!begin_value(true)) return true;
    std::array<char, 24> buffer;
    auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    out_.append(buffer.data(), end);
    return true;
  }

  // Before any value: the array separator, and the secret-member rule. False when nothing is
  // to be written for the value (skipped, or replaced already). `replaceable` is false for
  // null, which a secret name keeps.
  bool begin_value(bool replaceable) {
    if (skipped_ > 0) return false;
    if (!frames_.empty() && !frames_.back().object && frames_.back().elements++ > 0) out_ += ',';
    if (!secret_member_) return true;
    secret_member_ = false;
    if (!replaceable) return true;
    out_ += kRedactedString;
    r_.replaced = true;
    return false;
  }

  bool open(bool object) {
    ++depth_;
    if (depth_ > kRedactionMaxDepth) r_.too_deep = true;
    if (skipped_ > 0 || r_.too_deep) {
      ++skipped_;
      return true;
    }
    if (!begin_value(true)) {
      // A secret-named member's container: replaced whole, its insides only parsed.
      skipped_ = 1;
      return true;
    }
    out_ += object ? '{' : '[';
    frames_.push_back(Frame{object, out_.size()});
    return true;
  }

  bool close() {
    --depth_;
    if (skipped_ > 0) {
      --skipped_;
      return true;
    }
    Frame& frame = frames_.back();
    if (frame.object && !frame.ordered && !reorder(frame)) return false;
    out_ += frame.object ? '}' : ']';
    frames_.pop_back();
    return true;
  }

  // The member name written at `begin` (a quoted string this writer escaped), unescaped.
  std::string name_at(std::size_t begin) const {
    std::string name;
    for (std::size_t i = begin + 1; out_[i] != '"'; ++i) {
      if (out_[i] != '\\') {
        name += out_[i];
        continue;
      }
      switch (out_[++i]) {
        case 'b': name += '\b'; break;
        case 't': name += '\t'; break;
        case 'n': name += '\n'; break;
        case 'f': name += '\f'; break;
        case 'r': name += '\r'; break;
        case 'u':  // \u00xx
          name += static_cast<char>(std::stoi(out_.substr(i + 3, 2), nullptr, 16));
          i += 4;
          break;
        default: name += out_[i];  // quote or backslash
      }
    }
    return name;
  }

  // Rewrites the object's members in ascending name order, keeping the last of equal names.
  bool reorder(Frame& frame) {
    const std::size_t size = out_.size() - frame.content_begin;
    if (size > move_budget_) {
      r_.costly = true;
      return false;  // ends the parse; the caller sees `costly`
    }
    move_budget_ -= size;
    const std::size_t n = frame.members.size();
    std::vector<std::string> names(n);
    std::vector<std::size_t> order(n);
    for (std::size_t i = 0; i < n; ++i) {
      names[i] = name_at(frame.members[i]);
      order[i] = i;
    }
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return names[a] < names[b]; });
    std::string sorted;
    sorted.reserve(size);
    for (std::size_t k = 0; k < n; ++k) {
      const std::size_t i = order[k];
      if (k + 1 < n && names[order[k + 1]] == names[i]) {
        r_.repeated_names = true;  // a later member of the same name replaces this one
        continue;
      }
      const std::size_t begin = frame.members[i];
      const std::size_t end = i + 1 < n ? frame.members[i + 1] - 1 : out_.size();
      if (!sorted.empty()) sorted += ',';
      sorted.append(out_, begin, end - begin);
    }
    out_.replace(frame.content_begin, size, sorted);
    return true;
  }

  RedactedJson& r_;
  std::string& out_;
  std::string_view own_key_;
  std::size_t move_budget_;
  std::vector<Frame> frames_;
  std::size_t depth_ = 0;
  std::size_t skipped_ = 0;  // open containers whose events are not written
  bool secret_member_ = false;
};

}  // namespace

Result<std::optional<RedactedJson>> redact_response_json(std::string_view body,
                                                         std::string_view own_key) {
  // The library's reader takes a NUL byte for the end of the text and would ignore what
  // follows; no JSON text holds one.
  if (body.find('\0') != std::string_view::npos) return std::optional<RedactedJson>();
  try {
    RedactedJson result;
    result.compact.reserve(body.size() + 64);
    RedactingWriter writer(result, own_key, body.size());
    const bool parsed = nlohmann::json::sax_parse(body, &writer);
    if (result.costly) {
      result.compact = std::string();
      return std::optional<RedactedJson>(std::move(result));
    }
    if (!parsed) return std::optional<RedactedJson>();
    if (result.too_deep) result.compact = std::string();
    return std::optional<RedactedJson>(std::move(result));
  } catch (const std::exception&) {
    // Syntax errors come back as `false` above; only allocation failures get here.
    return fail("Couldn't inspect response JSON");
  }
}

}  // namespace keplux
