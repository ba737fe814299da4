/*
 * Pins the fixed texts and the catalog output wherever their exact form matters. Each text ends in
 * exactly one line feed, chosen first lines and phrases keep their em and en dashes, usage
 * descriptions keep their columns, and the catalog's text and JSON forms keep a fixed row count
 * and key order. lines splits a text into rows for these checks.
 */
#include "main/texts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "catalog/catalog.h"

namespace keplux {
namespace {

// Splits at each line feed: a blank line in the middle becomes an empty string, and the final line
// feed adds no empty row after it.
std::vector<std::string> lines(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    out.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

TEST(Texts, EndWithExactlyOneLineFeed) {
  for (std::string_view text : {kVersionText, kWelcomeText, kUsageText, kRequestUsageText,
                                kTuiUsageText}) {
    ASSERT_TRUE(text.ends_with("\n"));
    EXPECT_FALSE(text.ends_with("\n\n")) << text;
  }
  EXPECT_EQ(kVersionText, "keplux 0.1.0\n");
  EXPECT_TRUE(kUsageText.ends_with("\nFor agents: https://keplux.dev/docs/agents\n"));
  EXPECT_TRUE(kWelcomeText.ends_with("\n\nExplore: https://keplux.dev/docs\n"));
}

TEST(Texts, DashesAndQuirkyColumnsAreKept) {
  auto usage = lines(kUsageText);
  EXPECT_EQ(usage[0], "Keplux \u2014 web tools for you and your agent.");
  EXPECT_EQ(lines(kRequestUsageText)[0],
            "Keplux request \u2014 HTTP, with your app's key handled privately.");
  EXPECT_NE(kUsageText.find("\nExamples \u2014 one project, across calls:\n"), std::string::npos);
  EXPECT_NE(kRequestUsageText.find("Total timeout, 1\u20133600 (default 30)"), std::string::npos);
  // Most descriptions start at offset 34; a few sit one to the left, and stay there.
  for (const std::string& line : usage) {
    if (line.starts_with("  keplux request --help") || line.starts_with("  keplux tui ") ||
        line.starts_with("  keplux sandbox status") || line.starts_with("  keplux --sandbox=off")) {
      // Searching from offset 2 skips the two-space indent, so the gap found is the one between
      // the command and its description.
      EXPECT_EQ(line.find_first_not_of(' ', line.find("  ", 2)), 33u) << line;
    } else if (line.starts_with("  keplux health  ") || line.starts_with("  keplux app new  ")) {
      EXPECT_EQ(line.find_first_not_of(' ', line.find("  ", 2)), 34u) << line;
    }
  }
}

TEST(Catalog, TextLayout) {
  auto text = catalog_text();
  auto rows = lines(text);
  // Two header rows, sixteen entries, and three footer rows: a blank line and two notes.
  ASSERT_EQ(rows.size(), 2u + 16u + 3u);
  EXPECT_EQ(rows[0], "Keplux catalog - Web tools for you and your agent.");
  EXPECT_EQ(rows[1], "");
  // Each entry row indents its name by exactly two spaces and ends its description with a period.
  for (size_t i = 2; i < 18; ++i) {
    EXPECT_TRUE(rows[i].starts_with("  ")) << rows[i];
    EXPECT_NE(rows[i][2], ' ');
    // The description starts at the 20th character.
    EXPECT_EQ(rows[i][18], ' ') << rows[i];
    EXPECT_NE(rows[i][19], ' ') << rows[i];
    EXPECT_TRUE(rows[i].ends_with(".")) << rows[i];
  }
  EXPECT_EQ(rows[18], "");
  EXPECT_EQ(rows[19], "Platform capabilities, not CLI command coverage.");
  EXPECT_EQ(rows[20], "Bundled overview. Current references: https://keplux.dev/docs");
  EXPECT_NE(text.find("  Origin "), std::string::npos);
}

TEST(Catalog, JsonShape) {
  std::string json = catalog_json();
  ASSERT_TRUE(json.ends_with("}\n"));
  // The only line feed is the final one, so the JSON is a single line. The expected tail also
  // fixes the keys in sorted order.
  EXPECT_EQ(json.find('\n'), json.size() - 1);
  EXPECT_TRUE(json.starts_with(
      "{\"bundled\":true,\"description\":\"Web tools for you and your agent.\",\"entries\":[{"
      "\"description\":"));
  EXPECT_NE(json.find("],\"guide\":\"https://keplux.dev/docs/agents\",\"map\":\"https://"
                      "keplux.dev/docs\",\"reviewedOn\":\"2026-10-15\",\"schemaVersion\":"
                      "\"keplux.cli-catalog.v1\",\"scope\":\"platform\",\"sources\":[\"https://"
                      "keplux.dev/api/endpoints.json\",\"https://keplux.dev/api/kits.json\"]}\n"),
            std::string::npos);
}

}  // namespace
}  // namespace keplux
