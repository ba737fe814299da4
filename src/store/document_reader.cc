#include "store/document_reader.h"

#include <array>
#include <set>
#include <string>

#include "platform/json_reader.h"

namespace keplux {

namespace {

using Type = JsonReader::Type;

// One record of apps.json: the five members, each a string the last time it appears.
bool read_stored_app(JsonReader& in, StoredApp& app) {
  static constexpr std::array<std::string_view, 5> kMembers = {"appId", "baseUrl", "canonicalUrl",
                                                               "control", "managementKey"};
  std::array<std::string*, 5> fields = {&app.app_id, &app.base_url, &app.canonical_url,
                                        &app.control, &app.management_key};
  std::array<bool, 5> present{};
  in.begin_object();
  std::string key;
  while (in.next_member(key)) {
    std::size_t i = 0;
    while (i < kMembers.size() && kMembers[i] != key) ++i;
    if (i < kMembers.size() && in.peek() == Type::kString) {
      present[i] = in.read_string(*fields[i]);
    } else {
      if (i < kMembers.size()) present[i] = false;
      in.skip_value();
    }
  }
  return present == std::array<bool, 5>{true, true, true, true, true};
}

// One entry of labels.json: `name` and `notes`, each a string or null the last time it appears.
bool read_label(JsonReader& in, Label& label) {
  std::array<std::optional<std::string>*, 2> fields = {&label.name, &label.notes};
  std::array<bool, 2> present{};
  in.begin_object();
  std::string key;
  while (in.next_member(key)) {
    std::size_t i = key == "name" ? 0 : key == "notes" ? 1 : 2;
    auto type = in.peek();
    if (i < 2 && type == Type::kString) {
      std::string text;
      present[i] = in.read_string(text);
      *fields[i] = std::move(text);
    } else if (i < 2 && type == Type::kNull) {
      present[i] = in.skip_value();
      fields[i]->reset();
    } else {
      if (i < 2) present[i] = false;
      in.skip_value();
    }
  }
  return present[0] && present[1];
}

// The `apps` object: every entry, each read by `read_entry`; false when any entry, as last
// written, has the wrong shape.
template <class Entry, class ReadEntry>
bool read_entries(JsonReader& in, std::map<std::string, Entry>& entries, ReadEntry read_entry) {
  entries.clear();
  std::set<std::string> refused;  // keys whose last entry has the wrong shape
  in.begin_object();
  std::string key;
  while (in.next_member(key)) {
    Entry entry;
    bool good = in.peek() == Type::kObject ? read_entry(in, entry) : (in.skip_value(), false);
    if (in.failed()) return false;
    if (good) {
      refused.erase(key);
      // The documents are written in key order, so the end is the right place nearly always.
      entries.insert_or_assign(entries.end(), std::move(key), std::move(entry));
    } else {
      refused.insert(key);
    }
  }
  return refused.empty();
}

// The envelope {"version": N, "apps": {...}} around the entries.
template <class Document, class ReadEntry>
std::expected<Document, DocumentFault> read_document(std::string_view text, ReadEntry read_entry) {
  JsonReader in(text);
  Document document;
  bool shape = in.peek() == Type::kObject;
  bool version = false;
  bool apps = false;
  if (shape) {
    in.begin_object();
    std::string key;
    while (in.next_member(key)) {
      if (key == "version" && in.peek() == Type::kNumber) {
        std::optional<std::uint64_t> number;
        in.read_number(number);
        version = number.has_value();
        if (version) document.version = *number;
      } else if (key == "apps" && in.peek() == Type::kObject) {
        apps = read_entries(in, document.apps, read_entry);
      } else {
        if (key == "version") version = false;
        if (key == "apps") apps = false;
        in.skip_value();
      }
    }
  } else {
    in.skip_value();
  }
  if (!in.finish()) return std::unexpected(DocumentFault::kNotJson);
  if (!shape || !version || !apps) return std::unexpected(DocumentFault::kShape);
  return document;
}

}  // namespace

std::expected<Database, DocumentFault> read_database(std::string_view text) {
  return read_document<Database>(text, read_stored_app);
}

std::expected<Labels, DocumentFault> read_labels(std::string_view text) {
  return read_document<Labels>(text, read_label);
}

}  // namespace keplux
