/*
 * Renders an app summary in one of two forms. The first is a single JSON object extended with the
 * label fields and the selection flag. The second is a text block whose lines depend on whether
 * the app is new.
 */
#include "app_output.h"

namespace keplux {

void print_app_summary(Console& console, const AppSummary& summary, const Label& label,
                       bool is_new, bool selected, bool json) {
  if (json) {
    nlohmann::json object = summary_json(summary);
    // Name and notes are added only when set, so unset ones are absent from the JSON rather than
    // null.
    if (label.name) object["name"] = *label.name;
    if (label.notes) object["notes"] = *label.notes;
    object["selected"] = selected;
    console.out(json_line(object));
    return;
  }
  std::string text;
  if (is_new) text += "Your app is ready.\n\n";
  if (label.name) text += *label.name + "\n\n";
  text += summary.canonical_url + "\n\nApp: " + summary.app_id + "\n";
  // Only existing apps get a status line; new ones get the key-saved lines instead.
  if (!is_new) text += "Status: " + summary.state + "\n";
  if (label.notes) text += "Notes: " + *label.notes + "\n";
  text += summary.expires_at ? "Online until: " + *summary.expires_at + "\n"
                             : std::string("No scheduled expiration.\n");
  if (is_new) {
    text += "\nManagement key saved on this device.\n";
    if (selected) text += "Selected for this session.\n";
    text += "Ready to publish; no files uploaded yet.\n";
  }
  console.out(text);
}

}  // namespace keplux
