// `app list`.
#include "app_commands.h"
#include "app_context.h"
#include "app_trust.h"
#include "platform/json_text.h"
#include "store/labels.h"
#include "store/private_lock.h"
#include "store/selection.h"

namespace keplux {
namespace {

// Output goes out in pieces of about this size, so that a long list never exists twice in
// memory (as a whole text and again as it grows).
constexpr std::size_t kOutputPiece = 64 * 1024;

void flush_piece(std::string& out, Console& console) {
  if (out.size() < kOutputPiece) return;
  console.out(out);
  out.clear();
}

void release(std::string& text) { std::string().swap(text); }

struct Listing {
  Database store;
  Labels labels;
};

// Both documents under one lock_store, every record checked. The records are checked before the
// labels are read, and what only the check needs (the addresses and the key) is let go at once,
// so a long store and its labels are never whole in memory together; a failure reading the
// labels is still the one reported when both fail, as when both documents are read first.
Result<Listing> load_checked_listing(const StoragePaths& paths) {
  auto lock = lock_store(paths);
  if (!lock) return fail(lock.error());
  auto store = load_store(paths);
  if (!store) return fail(store.error());
  Result<void> checked;
  SavedAppChecker checker;
  for (auto& [key, app] : store->apps) {
    if (checked) checked = checker.check(app);
    release(app.base_url);
    release(app.control);
    release(app.management_key);
  }
  auto labels = load_labels(paths);
  if (!labels) return fail(labels.error());
  if (!checked) return fail(checked.error());
  return Listing{std::move(*store), std::move(*labels)};
}

void append_optional_text(std::string& out, const std::optional<std::string>* text) {
  if (text != nullptr && *text) {
    append_json_string(out, **text);
  } else {
    out += "null";
  }
}

}  // namespace

Result<void> run_app_list(const AppOptions& options, Console& console) {
  auto context = resolve_app_context(options);
  if (!context) return fail(context.error());
  std::optional<std::string> selected_key;
  if (context->session) {
    auto selection = read_selection(context->paths, *context->session);
    if (!selection) return fail(selection.error());
    selected_key = std::move(*selection);
  }
  // Every record is checked before anything is printed: no partial list.
  auto documents = load_checked_listing(context->paths);
  if (!documents) return fail(documents.error());
  const auto& apps = documents->store.apps;  // ascending selection-key order

  const auto& labels = documents->labels.apps;
  auto label_of = [&](const std::string& key) -> const Label* {
    auto found = labels.find(key);
    return found == labels.end() ? nullptr : &found->second;
  };

  if (options.json) {
    // Written directly rather than through a JSON tree (a large store made the tree the cost);
    // the members in the byte order and the compact layout of every --json result.
    std::string line = "{\"apps\":[";
    bool first = true;
    for (const auto& [key, app] : apps) {
      const Label* label = label_of(key);
      if (!first) line += ',';
      first = false;
      line += "{\"appId\":";
      append_json_string(line, app.app_id);
      line += ",\"canonicalUrl\":";
      append_json_string(line, app.canonical_url);
      line += ",\"name\":";
      append_optional_text(line, label ? &label->name : nullptr);
      line += ",\"notes\":";
      append_optional_text(line, label ? &label->notes : nullptr);
      line += selected_key == key ? ",\"selected\":true}" : ",\"selected\":false}";
      flush_piece(line, console);
    }
    line += "]}\n";
    console.out(line);
    return {};
  }

  if (apps.empty()) {
    console.out("No apps saved here yet.\nTry keplux app new.\n");
    return {};
  }
  std::string text;
  for (const auto& [key, app] : apps) {
    const Label* label = label_of(key);
    text += selected_key == key ? "*" : " ";
    text += " " + app.app_id + "  ";
    text += label && label->name ? *label->name : std::string("\u2014");
    text += "  " + app.canonical_url + "\n";
    flush_piece(text, console);
  }
  console.out(text);
  return {};
}

}  // namespace keplux
