// apps.json and labels.json read straight from their text into Database and Labels. These two
// documents grow with every saved app and are read by every command, so they skip the JSON tree:
// the verdict for any text is the one decode_database and decode_labels give on the parsed tree.
#pragma once

#include <expected>
#include <string_view>

#include "store/app_store.h"
#include "store/labels.h"

namespace keplux {

enum class DocumentFault {
  kNotJson,  // the text is not a JSON document (or nests too deep)
  kShape,    // JSON, but not this document's shape
};

// The members of a repeated key count once, the last time they appear, as in the parsed tree.
std::expected<Database, DocumentFault> read_database(std::string_view text);
std::expected<Labels, DocumentFault> read_labels(std::string_view text);

}  // namespace keplux
