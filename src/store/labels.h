// Local labels: the user's own name and notes for a saved app (`labels.json`), kept on this
// machine only, with limits and a text rule that keep terminal control characters out.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/result.h"
#include "store/app_store.h"
#include "store/storage_paths.h"

namespace keplux {

// One app's label; an absent value is written as null.
struct Label {
  std::optional<std::string> name;   // at most 80 Unicode scalar values
  std::optional<std::string> notes;  // at most 4096 bytes of UTF-8
  bool operator==(const Label&) const = default;
};

// The content of labels.json: labels by selection key. A label may outlive its app's entry.
struct Labels {
  std::uint64_t version = 1;
  std::map<std::string, Label> apps;
};

inline constexpr std::size_t kLabelNameLimit = 80;    // Unicode scalar values
inline constexpr std::size_t kLabelNotesLimit = 4096; // bytes

// The text rule: valid UTF-8 without C0/C1 controls, DEL, zero-width and bidirectional
// formatting characters; notes may hold tabs and line feeds.
bool label_text_allowed(std::string_view text, bool is_notes);

// Both fields within their limits and the text rule.
bool label_acceptable(const Label& label);

// labels.json as JSON and back. Decoding needs `version` (unsigned) and `apps` with a `name`
// and `notes` (string or null) in every entry; other members are ignored.
std::optional<Labels> decode_labels(const nlohmann::json& document);
nlohmann::ordered_json encode_labels(const Labels& labels);

// The labels (empty when labels.json is absent). Takes no lock.
Result<Labels> load_labels(const StoragePaths& paths);

// The app's label, empty when it has none. Takes no lock.
Result<Label> label_for(const StoragePaths& paths, const StoredApp& app);

// Sets the `name` or `notes` of the app's label to the trimmed text (empty clears it to null),
// refusing text that holds a credential or the app's own key. Holds lock_store throughout.
Result<void> set_label(const StoragePaths& paths, const StoredApp& app, std::string_view field,
                       std::string_view text);

}  // namespace keplux
