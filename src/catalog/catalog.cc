#include "catalog/catalog.h"

#include <array>

#include <nlohmann/json.hpp>

#include "platform/output.h"

namespace keplux {
namespace {

constexpr std::string_view kDocsMap = "https://keplux.dev/docs";
constexpr std::string_view kAgentsGuide = "https://keplux.dev/docs/agents";

// Reviewed together with the platform team; bump kReviewedOn when an entry changes.
constexpr std::string_view kReviewedOn = "2026-10-15";

constexpr std::array<CatalogEntry, 16> kEntries{{
    {"Apps", "Create an app with a public link, a private API and an online lifetime.",
     "https://keplux.dev/docs/apps"},
    {"Hosting", "Publish a folder or ZIP of static files to the app's public link.",
     "https://keplux.dev/docs/hosting"},
    {"Uploads", "Send large bundles in resumable chunks that are verified byte for byte.",
     "https://keplux.dev/docs/uploads"},
    {"Origin", "Serve local folders and loopback services through the app's public link.",
     "https://keplux.dev/docs/origin"},
    {"Lifecycle", "Set or remove an app's online lifetime with revisions and idempotency keys.",
     "https://keplux.dev/docs/lifecycle"},
    {"Key-value", "Store small JSON values under keys of the app's private p10 API.",
     "https://keplux.dev/docs/p10"},
    {"Messages", "Post and read short messages in the app's own message list.",
     "https://keplux.dev/docs/messages"},
    {"Capacity", "Read how much storage, bandwidth and request budget the app has left.",
     "https://keplux.dev/docs/capacity"},
    {"Forms", "Collect form submissions from the public site into the private API.",
     "https://keplux.dev/docs/forms"},
    {"Files", "Keep uploaded files in private storage and hand out expiring links.",
     "https://keplux.dev/docs/files"},
    {"Realtime", "Push live updates to visitors over WebSocket channels.",
     "https://keplux.dev/docs/realtime"},
    {"Schedules", "Call the app's private API on a timetable.",
     "https://keplux.dev/docs/schedules"},
    {"Webhooks", "Receive, verify and replay signed webhooks from outside services.",
     "https://keplux.dev/docs/webhooks"},
    {"Analytics", "Count visits and events on the public site without cookies.",
     "https://keplux.dev/docs/analytics"},
    {"Email", "Send transactional email from the app with delivery reports.",
     "https://keplux.dev/docs/email"},
    {"Agent kits", "Hand an agent a ready kit of endpoints and examples for the app.",
     "https://keplux.dev/api/kits.json"},
}};

}  // namespace

std::string catalog_text() {
  std::string out = "Keplux catalog - Web tools for you and your agent.\n\n";
  for (const CatalogEntry& entry : kEntries) {
    out += "  ";
    out += entry.name;
    if (entry.name.size() < 16) out.append(16 - entry.name.size(), ' ');
    out += ' ';
    out += entry.description;
    out += '\n';
  }
  out += "\nPlatform capabilities, not CLI command coverage.\n";
  out += "Bundled overview. Current references: ";
  out += kDocsMap;
  out += '\n';
  return out;
}

std::string catalog_json() {
  nlohmann::json entries = nlohmann::json::array();
  for (const CatalogEntry& entry : kEntries) {
    entries.push_back({{"description", entry.description},
                       {"name", entry.name},
                       {"reference", entry.reference}});
  }
  nlohmann::json doc = {
      {"bundled", true},
      {"description", "Web tools for you and your agent."},
      {"entries", std::move(entries)},
      {"guide", kAgentsGuide},
      {"map", kDocsMap},
      {"reviewedOn", kReviewedOn},
      {"schemaVersion", "keplux.cli-catalog.v1"},
      {"scope", "platform"},
      {"sources", {"https://keplux.dev/api/endpoints.json", "https://keplux.dev/api/kits.json"}},
  };
  return doc.dump() + "\n";
}

void run_catalog(bool json) { write_stdout(json ? catalog_json() : catalog_text()); }

}  // namespace keplux
