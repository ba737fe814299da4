#include "store/labels.h"

#include "platform/utf8.h"
#include "secrets/credential.h"
#include "store/document_reader.h"
#include "store/private_json.h"
#include "store/private_lock.h"

namespace keplux {

namespace {

constexpr std::string_view kLabelsFile = "labels.json";

// Characters that could hide or reorder what a terminal shows.
bool is_forbidden(char32_t c) {
  return is_control_code_point(c) || (c >= 0x200B && c <= 0x200F) ||
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) || c == 0x061C;
}

// White space trimmed from both ends: Unicode White_Space for valid UTF-8, ASCII otherwise
// (such text fails the text rule later anyway).
std::string_view trim(std::string_view text) {
  if (!is_valid_utf8(text)) {
    auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    while (!text.empty() && space(text.front())) text.remove_prefix(1);
    while (!text.empty() && space(text.back())) text.remove_suffix(1);
    return text;
  }
  std::size_t begin = text.size();
  std::size_t end = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t start = pos;
    char32_t c = *next_code_point(text, pos);
    if (!is_unicode_white_space(c)) {
      begin = std::min(begin, start);
      end = pos;
    }
  }
  return begin >= end ? std::string_view() : text.substr(begin, end - begin);
}

bool decode_optional_text(const nlohmann::json& object, const char* member,
                          std::optional<std::string>& out) {
  auto it = object.find(member);
  if (it == object.end()) return false;
  if (it->is_null()) {
    out.reset();
    return true;
  }
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

nlohmann::ordered_json encode_optional_text(const std::optional<std::string>& text) {
  return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

}  // namespace

bool label_text_allowed(std::string_view text, bool is_notes) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto c = next_code_point(text, pos);
    if (!c) return false;
    if (is_notes && (*c == '\t' || *c == '\n')) continue;
    if (is_forbidden(*c)) return false;
  }
  return true;
}

bool label_acceptable(const Label& label) {
  if (label.name) {
    if (!label_text_allowed(*label.name, false)) return false;
    std::size_t count = 0;
    std::size_t pos = 0;
    while (pos < label.name->size() && next_code_point(*label.name, pos)) ++count;
    if (count > kLabelNameLimit) return false;
  }
  if (label.notes) {
    if (label.notes->size() > kLabelNotesLimit || !label_text_allowed(*label.notes, true)) {
      return false;
    }
  }
  return true;
}

std::optional<Labels> decode_labels(const nlohmann::json& document) {
  auto envelope = apps_envelope(document);
  if (!envelope) return std::nullopt;
  Labels labels;
  labels.version = envelope->version;
  for (const auto& [key, value] : envelope->apps->items()) {
    Label label;
    if (!value.is_object() || !decode_optional_text(value, "name", label.name) ||
        !decode_optional_text(value, "notes", label.notes)) {
      return std::nullopt;
    }
    labels.apps.emplace(key, std::move(label));
  }
  return labels;
}

nlohmann::ordered_json encode_labels(const Labels& labels) {
  nlohmann::ordered_json document = nlohmann::ordered_json::object();
  document["version"] = labels.version;
  nlohmann::ordered_json apps = nlohmann::ordered_json::object();
  for (const auto& [key, label] : labels.apps) {
    nlohmann::ordered_json entry = nlohmann::ordered_json::object();
    entry["name"] = encode_optional_text(label.name);
    entry["notes"] = encode_optional_text(label.notes);
    append_member(apps, key, std::move(entry));  // keys arrive once each, in byte order
  }
  document["apps"] = std::move(apps);
  return document;
}

Result<Labels> load_labels(const StoragePaths& paths) {
  auto text = read_private_text(paths.data, kLabelsFile);
  if (!text) return fail(text.error());
  if (!*text) return Labels{};
  auto labels = read_labels(**text);
  if (!labels && labels.error() == DocumentFault::kNotJson) {
    return fail(not_private_json(paths.data, kLabelsFile));
  }
  if (!labels) return fail("The local labels have an invalid format; they were not overwritten");
  bool safe = labels->version == 1;
  for (const auto& [key, label] : labels->apps) safe = safe && label_acceptable(label);
  if (!safe) return fail("Unrecognized or unsafe local labels; they were not overwritten");
  return std::move(*labels);
}

Result<Label> label_for(const StoragePaths& paths, const StoredApp& app) {
  auto labels = load_labels(paths);
  if (!labels) return fail(labels.error());
  auto it = labels->apps.find(selection_key(app));
  return it == labels->apps.end() ? Label{} : it->second;
}

Result<void> set_label(const StoragePaths& paths, const StoredApp& app, std::string_view field,
                       std::string_view text) {
  auto lock = lock_store(paths);
  if (!lock) return fail(lock.error());
  auto labels = load_labels(paths);
  if (!labels) return fail(labels.error());
  Label& label = labels->apps[selection_key(app)];

  std::string_view trimmed = trim(text);
  if (contains_credential(trimmed, app.management_key)) {
    return fail("Keep private credentials out of app names and notes");
  }
  std::optional<std::string> value;
  if (!trimmed.empty()) value = std::string(trimmed);
  if (field == "notes") {
    label.notes = std::move(value);
  } else if (field == "name") {
    label.name = std::move(value);
  } else {
    return fail("Unknown local app metadata field");
  }
  if (!label_acceptable(label)) {
    return fail(
        "Use a name up to 80 characters or notes up to 4096 bytes, without terminal control "
        "characters");
  }
  return replace_private_json(paths.data, kLabelsFile, encode_labels(*labels));
}

}  // namespace keplux
