// Hiding credentials inside JSON documents and saved texts before they are shown: the
// redaction walk, and the two hiding rules of the terminal interface.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace keplux {

// Documents nested deeper than this are never walked or written out element by element (the
// JSON library recurses when it copies or serialises); they are hidden whole instead.
inline constexpr std::size_t kRedactionMaxDepth = 512;

// Depth-first walk over `document`, in place. A member whose name is_secret_name and whose
// value is not null becomes "[redacted]" whatever its type, without descending into it; a
// string for which contains_credential holds becomes "[redacted]". Object keys are left as
// they are. Returns whether anything was replaced. Iterative, so any depth is safe.
bool redact_json(nlohmann::json& document, std::string_view own_key);

// "[hidden: looks like a credential]" when the text looks like a credential or contains
// `own_key` (an empty key counts as contained); otherwise the text unchanged.
std::string hide_text(std::string_view text, std::string_view own_key);

// The form of a live-details document shown while secrets are hidden: the redacted copy, or
// the string "[hidden: response includes credentials]" when its compact form still contains a
// credential, or when it cannot be checked (too deep, or not serialisable).
nlohmann::json hide_document(const nlohmann::json& document, std::string_view own_key);

// Nesting depth of a document (a scalar is 0, `[]` and `{}` are 1), computed without recursion.
std::size_t json_depth(const nlohmann::json& document);

}  // namespace keplux
