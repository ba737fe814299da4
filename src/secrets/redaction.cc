// JSON redaction and the terminal interface's hiding rules.
#include "secrets/redaction.h"

#include <utility>
#include <vector>

#include "secrets/credential.h"

namespace keplux {

bool redact_json(nlohmann::json& document, std::string_view own_key) {
  bool replaced = false;
  // Explicit stack instead of recursion: a hostile answer may nest arbitrarily deep. Object
  // members are pushed in reverse so that they are visited in ascending key order.
  std::vector<nlohmann::json*> pending{&document};
  while (!pending.empty()) {
    nlohmann::json& value = *pending.back();
    pending.pop_back();
    if (value.is_object()) {
      for (auto member = value.rbegin(); member != value.rend(); ++member) {
        nlohmann::json& child = member.value();
        if (is_secret_name(member.key())) {
          if (!child.is_null()) {
            child = kRedacted;
            replaced = true;
          }
        } else if (child.is_structured() || child.is_string()) {
          pending.push_back(&child);
        }
      }
    } else if (value.is_array()) {
      for (auto element = value.rbegin(); element != value.rend(); ++element) {
        if (element->is_structured() || element->is_string()) pending.push_back(&*element);
      }
    } else if (value.is_string()) {
      if (contains_credential(value.get_ref<const std::string&>(), own_key)) {
        value = kRedacted;
        replaced = true;
      }
    }
  }
  return replaced;
}

std::string hide_text(std::string_view text, std::string_view own_key) {
  if (contains_credential(text, own_key)) return std::string(kHiddenLooksLikeCredential);
  return std::string(text);
}

std::size_t json_depth(const nlohmann::json& document) {
  std::size_t deepest = 0;
  std::vector<std::pair<const nlohmann::json*, std::size_t>> pending{{&document, 0}};
  while (!pending.empty()) {
    const auto [value, depth] = pending.back();
    pending.pop_back();
    if (!value->is_structured()) continue;
    deepest = std::max(deepest, depth + 1);
    for (const nlohmann::json& child : *value) {
      if (child.is_structured()) pending.emplace_back(&child, depth + 1);
    }
  }
  return deepest;
}

nlohmann::json hide_document(const nlohmann::json& document, std::string_view own_key) {
  const nlohmann::json hidden(kHiddenResponseIncludesCredentials);
  if (json_depth(document) > kRedactionMaxDepth) return hidden;
  try {
    nlohmann::json copy = document;
    redact_json(copy, own_key);
    if (contains_credential(copy.dump(), own_key)) return hidden;
    return copy;
  } catch (const std::exception&) {
    // Not serialisable (a string that isn't UTF-8) or out of memory: what can't be checked
    // isn't shown.
    return hidden;
  }
}

}  // namespace keplux
