// A JSON reader built on the library's event interface, so that repeated member names and
// excessive depth are seen while the document is built instead of silently folded away.
#include "secrets/redaction_parse.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "secrets/redaction.h"

namespace keplux {
namespace {

class BodyReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit BodyReader(ParsedBody& out) : out_(out) {}

  bool null() override { return add(nullptr); }
  bool boolean(bool value) override { return add(value); }
  bool number_integer(number_integer_t value) override { return add(value); }
  bool number_unsigned(number_unsigned_t value) override { return add(value); }
  bool number_float(number_float_t value, const string_t&) override { return add(value); }
  bool string(string_t& value) override { return add(std::move(value)); }
  bool binary(binary_t&) override { return false; }  // never produced for text input

  bool start_object(std::size_t) override { return open(nlohmann::json::object()); }
  bool start_array(std::size_t) override { return open(nlohmann::json::array()); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool key(string_t& name) override {
    if (skipped_ == 0) key_ = std::move(name);
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  // Places a value in the current container, or makes it the document.
  nlohmann::json* place(nlohmann::json&& value) {
    if (stack_.empty()) {
      out_.document = std::move(value);
      return &out_.document;
    }
    nlohmann::json& parent = *stack_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return &parent.back();
    }
    auto& members = parent.get_ref<nlohmann::json::object_t&>();
    auto [slot, inserted] = members.insert_or_assign(std::move(key_), std::move(value));
    if (!inserted) out_.repeated_names = true;
    return &slot->second;
  }

  bool add(nlohmann::json&& value) {
    if (skipped_ == 0) place(std::move(value));
    return true;
  }

  // Past the depth limit the reader keeps checking the syntax but builds nothing.
  bool open(nlohmann::json&& container) {
    if (skipped_ > 0 || stack_.size() >= kRedactionMaxDepth) {
      ++skipped_;
      out_.too_deep = true;
      return true;
    }
    stack_.push_back(place(std::move(container)));
    return true;
  }

  bool close() {
    if (skipped_ > 0) {
      --skipped_;
    } else {
      stack_.pop_back();
    }
    return true;
  }

  ParsedBody& out_;
  std::vector<nlohmann::json*> stack_;
  std::string key_;
  std::uint64_t skipped_ = 0;
};

}  // namespace

Result<std::optional<ParsedBody>> parse_response_json(std::string_view body) {
  // The library takes a NUL byte for the end of the text; what follows must not be ignored.
  if (body.find('\0') != std::string_view::npos) return std::optional<ParsedBody>();
  try {
    ParsedBody parsed;
    BodyReader reader(parsed);
    if (!nlohmann::json::sax_parse(body, &reader)) return std::optional<ParsedBody>();
    if (parsed.too_deep) parsed.document = nullptr;
    return std::optional<ParsedBody>(std::move(parsed));
  } catch (const std::exception&) {
    // Syntax errors come back as `false` above; only allocation failures get here. A body
    // that could not be read must not be passed on as "not JSON" and shown unchecked.
    return fail("Couldn't inspect response JSON");
  }
}

}  // namespace keplux
