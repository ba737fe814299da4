// `app name`, `app title` and `app notes`.
#include "app_commands.h"
#include "app_summary.h"
#include "ensure_app.h"
#include "store/labels.h"

namespace keplux {

// Shows, sets or clears one label field of an existing app. When `text` is given, it writes first
// and then reports from a fresh read of the store.
Result<void> run_app_label(const AppOptions& options, LabelField field,
                           const std::optional<std::string>& text, Console& console) {
  // allow_create is false, so the app must already be saved.
  auto app = ensure_app(options, /*allow_create=*/false, console);
  if (!app) return fail(app.error());
  auto paths = storage_paths();
  if (!paths) return fail(paths.error());

  const bool is_name = field == LabelField::Name;
  if (text) {
    if (auto set = set_label(*paths, *app, is_name ? "name" : "notes", *text); !set) {
      return fail(set.error());
    }
  }
  // Read back what is stored, so the output shows exactly what the store now holds.
  auto label = label_for(*paths, *app);
  if (!label) return fail(label.error());
  // `value` refers into `label`, so it is valid only while `label` lives.
  const std::optional<std::string>& value = is_name ? label->name : label->notes;

  // JSON always carries both fields, with null for unset ones, whichever field was asked for.
  if (options.json) {
    auto optional_text = [](const std::optional<std::string>& t) {
      return t ? nlohmann::json(*t) : nlohmann::json(nullptr);
    };
    console.out(json_line(nlohmann::json{{"appId", app->app_id},
                                         {"name", optional_text(label->name)},
                                         {"notes", optional_text(label->notes)}}));
  } else if (text) {
    // An absent value after a write means the text was stored as nothing; for example, a name of "
    // " prints "Name cleared.".
    console.out(std::string(is_name ? "Name" : "Notes") + (value ? " saved." : " cleared.") + "\n");
  } else if (value) {
    console.out(*value + "\n");
  } else {
    console.out(is_name ? "No name set.\n" : "No notes yet.\n");
  }
  return {};
}

}  // namespace keplux
