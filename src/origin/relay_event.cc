#include "origin/relay_event.h"

#include <algorithm>
#include <array>
#include <utility>

#include "platform/json_reader.h"

namespace keplux {
namespace {

using Type = JsonReader::Type;

// A string member: taken when it is a string, emptied when it is anything else.
bool read_string_member(JsonReader& in, std::optional<std::string>& out) {
  if (in.peek() != Type::kString) {
    out.reset();
    return in.skip_value();
  }
  if (!out) out.emplace();
  return in.read_string(*out);
}

// One element of `headers`: true in `pair` when it is an array whose first two elements are
// strings (more may follow, of any type).
bool read_header_entry(JsonReader& in, std::optional<Header>& pair) {
  pair.reset();
  if (in.peek() != Type::kArray) return in.skip_value();
  if (!in.begin_array()) return false;
  Header header;
  std::size_t index = 0;
  bool strings = true;
  while (in.next_element()) {
    if (index < 2 && in.peek() == Type::kString) {
      if (!in.read_string(index == 0 ? header.name : header.value)) return false;
    } else {
      if (index < 2) strings = false;
      if (!in.skip_value()) return false;
    }
    ++index;
  }
  if (in.failed()) return false;
  if (strings && index >= 2) pair = std::move(header);
  return true;
}

bool read_headers(JsonReader& in, RelayHeaders& out) {
  out = RelayHeaders{};
  if (in.peek() != Type::kArray) return in.skip_value();
  if (!in.begin_array()) return false;
  std::optional<Header> pair;
  while (in.next_element()) {
    if (!read_header_entry(in, pair)) return false;
    ++out.count;
    // The proxy stops at the first element that isn't a pair; nothing after it counts but
    // the number of elements.
    if (out.malformed) continue;
    if (pair) {
      out.pairs.push_back(std::move(*pair));
    } else {
      out.malformed = true;
    }
  }
  return !in.failed();
}

}  // namespace

std::optional<RelayEvent> read_relay_event(std::string_view text) {
  JsonReader in(text, kMaxRelayEventDepth);
  RelayEvent event;
  if (in.peek() != Type::kObject) {
    if (!in.skip_value() || !in.finish()) return std::nullopt;
    return event;
  }
  const std::array<std::pair<std::string_view, std::optional<std::string>*>, 7> strings = {{
      {"appId", &event.app_id},
      {"listenerId", &event.listener_id},
      {"version", &event.version},
      {"requestId", &event.request_id},
      {"url", &event.url},
      {"method", &event.method},
      {"bodyBase64", &event.body_base64},
  }};
  if (!in.begin_object()) return std::nullopt;
  std::string key;
  while (in.next_member(key)) {
    bool read = false;
    if (key == "headers") {
      read = read_headers(in, event.headers);
    } else {
      auto it = std::find_if(strings.begin(), strings.end(),
                             [&](const auto& member) { return member.first == key; });
      read = it != strings.end() ? read_string_member(in, *it->second) : in.skip_value();
    }
    if (!read) return std::nullopt;
  }
  if (!in.finish()) return std::nullopt;
  return event;
}

}  // namespace keplux
