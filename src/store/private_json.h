// Private JSON documents: reading one with a size limit, and replacing one atomically and
// durably in the fixed pretty-printed layout.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/result.h"
#include "store/private_dir.h"

namespace keplux {

// The largest private document read from disk; a written one must stay below this before its
// final line feed.
inline constexpr std::size_t kPrivateJsonLimit = 16 * 1024 * 1024;

// True for the number 1 written as an integer (not 1.0, not "1"): the only version we read.
inline bool is_version_one(const nlohmann::json& value) {
  return value.is_number_integer() && value == 1;
}

// The envelope that apps.json and labels.json share: {"version": N, "apps": {KEY: ...}}.
struct AppsEnvelope {
  std::uint64_t version = 0;
  const nlohmann::json* apps = nullptr;  // an object, owned by the document
};
inline std::optional<AppsEnvelope> apps_envelope(const nlohmann::json& document) {
  if (!document.is_object()) return std::nullopt;
  auto version = document.find("version");
  auto apps = document.find("apps");
  if (version == document.end() || !version->is_number_unsigned() || apps == document.end() ||
      !apps->is_object()) {
    return std::nullopt;
  }
  return AppsEnvelope{version->get<std::uint64_t>(), &*apps};
}

// Appends a member to an ordered object in constant time (ordered_json's own insertion searches
// the members linearly, which makes building a large map quadratic).
// REQUIRES: `object` is an object that has no member `key` yet.
inline void append_member(nlohmann::ordered_json& object, std::string key,
                          nlohmann::ordered_json value) {
  object.get_ref<nlohmann::ordered_json::object_t&>().emplace_back(std::move(key),
                                                                    std::move(value));
}

// Reads and parses the private document `name` in `dir`. Nothing when there is no such name (a
// first run). A document nested deeper than kJsonMaxDepth, or with anything but white space
// after its value, is not valid JSON.
Result<std::optional<nlohmann::json>> read_private_json(const PrivateDir& dir,
                                                        std::string_view name);

// The same file checks and size limit, for a caller that reads the text its own way; the
// message to give when that text is not JSON is not_private_json(dir, name).
Result<std::optional<std::string>> read_private_text(const PrivateDir& dir,
                                                     std::string_view name);
std::string not_private_json(const PrivateDir& dir, std::string_view name);

// The written layout: two-space indentation, `": "`, one member or element per line, `{}`/`[]`
// when empty, and a final line feed. `nlohmann::json` objects come out in ascending byte order of
// their keys; `nlohmann::ordered_json` keeps the order of a fixed record.
Result<std::string> private_json_text(const nlohmann::json& document);
Result<std::string> private_json_text(const nlohmann::ordered_json& document);

// Replaces the document `name` in `dir` by writing a temporary private file beside it and
// renaming it over the old one, so a reader sees either the old or the new document, never a
// mixture. An existing file of that name must pass the private-file checks first, or nothing is
// written.
Result<void> replace_private_json(const PrivateDir& dir, std::string_view name,
                                  const nlohmann::json& document);
Result<void> replace_private_json(const PrivateDir& dir, std::string_view name,
                                  const nlohmann::ordered_json& document);

}  // namespace keplux
