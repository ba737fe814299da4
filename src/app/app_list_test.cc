/*
 * Tests the app list, selection and label commands against a temporary home. Each test seeds
 * stored apps, labels and selections directly through the store functions, runs one command into a
 * CapturedConsole, then compares its exact stdout or error text. A session given as "s" is stored
 * under "named-s", so the tests write and read selections under that key. The expected outputs pin
 * down the row order by selection key, the JSON member order and compact layout, and that a
 * failing command prints nothing at all.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app_commands.h"
#include "support/files.h"
#include "support/stored_apps.h"
#include "store/labels.h"
#include "store/private_json.h"
#include "store/selection.h"

namespace keplux {
namespace {

using test::AppHome;

// Builds options with an explicit session, which is what lets list and use read or write a
// selection without detecting a terminal.
AppOptions in_session(std::string session, bool json = false) {
  AppOptions options;
  options.session = std::move(session);
  options.json = json;
  return options;
}

TEST(AppList, ListsEveryAppInKeyOrderWithLabelsAndTheSelection) {
  AppHome home;
  const StoredApp first = test::loopback_app(9001, "bbbbbbbbbbbb");
  const StoredApp second = test::loopback_app(9001, "aaaaaaaaaaaa");
  const StoredApp third = test::loopback_app(8000, "cccccccccccc");
  for (const StoredApp& app : {first, second, third}) ASSERT_TRUE(add_app(home.paths(), app));
  ASSERT_TRUE(set_label(home.paths(), first, "name", "Dinner poll"));
  // The tab must come out escaped as \t in the JSON line, while the text rows show no notes at
  // all.
  ASSERT_TRUE(set_label(home.paths(), first, "notes", "for\tFriday"));
  ASSERT_TRUE(write_selection(home.paths(), "named-s", selection_key(first)));

  CapturedConsole text;
  ASSERT_TRUE(run_app_list(in_session("s"), text));
  // In text rows, "*" marks the selected app and an em dash stands in for a missing name.
  EXPECT_EQ(text.stdout_text,
            "  cccccccccccc  \u2014  https://cccccccccccc.keplux.app/\n"
            "  aaaaaaaaaaaa  \u2014  https://aaaaaaaaaaaa.keplux.app/\n"
            "* bbbbbbbbbbbb  Dinner poll  https://bbbbbbbbbbbb.keplux.app/\n");

  CapturedConsole json;
  ASSERT_TRUE(run_app_list(in_session("s", true), json));
  EXPECT_EQ(json.stdout_text,
            "{\"apps\":["
            "{\"appId\":\"cccccccccccc\",\"canonicalUrl\":\"https://cccccccccccc.keplux.app/\","
            "\"name\":null,\"notes\":null,\"selected\":false},"
            "{\"appId\":\"aaaaaaaaaaaa\",\"canonicalUrl\":\"https://aaaaaaaaaaaa.keplux.app/\","
            "\"name\":null,\"notes\":null,\"selected\":false},"
            "{\"appId\":\"bbbbbbbbbbbb\",\"canonicalUrl\":\"https://bbbbbbbbbbbb.keplux.app/\","
            "\"name\":\"Dinner poll\",\"notes\":\"for\\tFriday\",\"selected\":true}]}\n");
  EXPECT_THAT(text.stdout_text + json.stdout_text, ::testing::Not(::testing::HasSubstr("kpx01.")));
}

TEST(AppList, EmptyStoresAndStaleSelections) {
  AppHome home;
  CapturedConsole empty_text, empty_json;
  ASSERT_TRUE(run_app_list(in_session("s"), empty_text));
  ASSERT_TRUE(run_app_list(in_session("s", true), empty_json));
  EXPECT_EQ(empty_text.stdout_text, "No apps saved here yet.\nTry keplux app new.\n");
  // An empty store still yields a well-formed object with an empty array, not the text hint.
  EXPECT_EQ(empty_json.stdout_text, "{\"apps\":[]}\n");

  // A selection whose app is gone marks nothing.
  ASSERT_TRUE(add_app(home.paths(), test::loopback_app(9001)));
  // This key names an ID that is not stored, so no row gets marked and the list still succeeds.
  ASSERT_TRUE(write_selection(home.paths(), "named-s", "http://127.0.0.1:1/|zzzzzzzzzzzz"));
  CapturedConsole stale;
  ASSERT_TRUE(run_app_list(in_session("s"), stale));
  EXPECT_EQ(stale.stdout_text, "  abcdefghij23  \u2014  https://abcdefghij23.keplux.app/\n");
}

// Each text row is about 54 bytes, so 1500 rows come to roughly 81000 bytes, more than one 64 KiB
// output piece. The output is therefore written in several pieces and must still join into exactly
// the whole list.
TEST(AppList, ALongListComesOutWholeWhateverPiecesItIsWrittenIn) {
  AppHome home;
  Database database;
  std::vector<std::string> ids;
  for (int i = 0; i < 1500; ++i) {
    std::string id = "aaaaaa";
    // Appends six base-26 digits of i, least significant first, so every ID is distinct; for
    // example, i = 27 gives "aaaaaa" followed by "bbaaaa".
    for (int n = i, k = 0; k < 6; ++k, n /= 26) id += static_cast<char>('a' + n % 26);
    StoredApp app = test::loopback_app(9001, id);
    database.apps.emplace(selection_key(app), app);
    ids.push_back(id);
  }
  // Writes the whole store file at once instead of making 1500 add_app calls.
  ASSERT_TRUE(replace_private_json(home.paths().data, "apps.json", encode_database(database)));
  // All records share one base URL, so key order equals ID order, and the sorted IDs are the
  // expected row order.
  std::sort(ids.begin(), ids.end());

  CapturedConsole json;
  ASSERT_TRUE(run_app_list(in_session("s", true), json));
  auto listed = nlohmann::json::parse(json.stdout_text);
  ASSERT_EQ(listed["apps"].size(), ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(listed["apps"][i]["appId"], ids[i]);

  CapturedConsole text;
  ASSERT_TRUE(run_app_list(in_session("s"), text));
  std::string expected;
  for (const std::string& id : ids) {
    expected += "  " + id + "  \u2014  https://" + id + ".keplux.app/\n";
  }
  EXPECT_EQ(text.stdout_text, expected);
}

TEST(AppList, ARecordThatFailsTheTrustCheckStopsTheWholeList) {
  AppHome home;
  StoredApp bad = test::loopback_app(9001, "zzzzzzzzzzzz");
  // A control URL on a foreign host fails the saved-record check, so the whole list is refused
  // before any row is printed.
  bad.control = "https://evil.test/api/app11";
  ASSERT_TRUE(add_app(home.paths(), test::loopback_app(9001)));
  ASSERT_TRUE(add_app(home.paths(), bad));
  CapturedConsole console;
  auto listed = run_app_list(in_session("s"), console);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error(), "Refusing to send the saved key to an untrusted control URL");
  EXPECT_EQ(console.stdout_text, "");

  // With the labels broken as well, theirs is the failure reported, whatever order the
  // records and the labels are looked at in.
  ASSERT_TRUE(replace_private_json(home.paths().data, "labels.json", nlohmann::json::array()));
  // Labels are loaded before the failed record check is reported, so the labels error wins, and
  // JSON mode prints nothing either.
  auto both = run_app_list(in_session("s", true), console);
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error(), "The local labels have an invalid format; they were not overwritten");
  EXPECT_EQ(console.stdout_text, "");
}

TEST(AppSelection, UseAndUnselectChangeOnlyTheSession) {
  AppHome home;
  const StoredApp app = test::loopback_app(9001);
  ASSERT_TRUE(add_app(home.paths(), app));
  ASSERT_TRUE(set_label(home.paths(), app, "name", "Dinner poll"));

  AppOptions use = in_session("s");
  use.app = "Dinner poll";  // a local name works as well as an ID
  CapturedConsole used;
  ASSERT_TRUE(run_app_use(use, used));
  EXPECT_EQ(used.stdout_text,
            "Using this app.\n\nhttps://abcdefghij23.keplux.app/\n\nApp: abcdefghij23\n");
  // use stores the app's selection key under the session's stored name.
  EXPECT_EQ(read_selection(home.paths(), "named-s")->value_or(""), selection_key(app));

  use.json = true;
  CapturedConsole used_json;
  ASSERT_TRUE(run_app_use(use, used_json));
  EXPECT_EQ(used_json.stdout_text,
            "{\"appId\":\"abcdefghij23\",\"canonicalUrl\":\"https://abcdefghij23.keplux.app/\","
            "\"selected\":true}\n");

  CapturedConsole cleared, cleared_again;
  ASSERT_TRUE(run_app_unselect(in_session("s"), cleared));
  EXPECT_EQ(cleared.stdout_text,
            "No app selected for this session.\nSaved apps and keys are unchanged.\n");
  ASSERT_TRUE(run_app_unselect(in_session("s", true), cleared_again));
  EXPECT_EQ(cleared_again.stdout_text, "{\"appId\":null,\"selected\":false}\n");
  // After unselect, the session has no selection, yet the one saved app is still in the store.
  EXPECT_FALSE(*read_selection(home.paths(), "named-s"));
  EXPECT_EQ(load_store(home.paths())->apps.size(), 1u);

  // Without any session there is nowhere to remember a selection.
  AppOptions headless;
  // No session is set here, and the test expects none to be found, so both commands must refuse.
  headless.app = "abcdefghij23";
  auto refused = run_app_use(headless, used);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "No terminal session is available. Add --session NAME to remember this selection");
  auto refused_clear = run_app_unselect(AppOptions{}, used);
  ASSERT_FALSE(refused_clear);
  EXPECT_EQ(refused_clear.error(),
            "No terminal session is available. Add --session NAME to clear that selection");
}

TEST(AppSelection, TheSameNameOnTwoGatewaysNeedsTheBaseUrl) {
  AppHome home;
  const StoredApp one = test::loopback_app(9001);
  const StoredApp two = test::loopback_app(9002);
  ASSERT_TRUE(add_app(home.paths(), one));
  ASSERT_TRUE(add_app(home.paths(), two));
  // The same name on two base URLs makes the name alone match two records; adding the base URL
  // narrows it to one.
  ASSERT_TRUE(set_label(home.paths(), one, "name", "poll"));
  ASSERT_TRUE(set_label(home.paths(), two, "name", "poll"));
  AppOptions use = in_session("s");
  use.app = "poll";
  CapturedConsole console;
  auto ambiguous = run_app_use(use, console);
  ASSERT_FALSE(ambiguous);
  EXPECT_EQ(ambiguous.error(),
            "That name/ID matches multiple saved apps; use an exact ID and --base-url if needed");
  use.base_url = *parse_base_url(two.base_url);
  ASSERT_TRUE(run_app_use(use, console));
  EXPECT_EQ(read_selection(home.paths(), "named-s")->value_or(""), selection_key(two));
}

TEST(AppLabel, ShowsSetsAndClearsNamesAndNotes) {
  AppHome home;
  const StoredApp app = test::loopback_app(9001);
  ASSERT_TRUE(add_app(home.paths(), app));
  AppOptions options;
  options.app = "abcdefghij23";
  AppOptions as_json = options;
  as_json.json = true;

  struct Step {
    const AppOptions* options;
    LabelField field;
    std::optional<std::string> text;
    std::string out;
  };
  // The steps run in order, and each depends on the state the earlier ones left. Names are trimmed
  // on save, so "  Dinner poll " reads back as "Dinner poll", and "" or "  " clears a field, after
  // which it shows as null in JSON.
  const Step steps[] = {
      {&options, LabelField::Name, std::nullopt, "No name set.\n"},
      {&options, LabelField::Notes, std::nullopt, "No notes yet.\n"},
      {&as_json, LabelField::Name, std::nullopt,
       "{\"appId\":\"abcdefghij23\",\"name\":null,\"notes\":null}\n"},
      {&options, LabelField::Name, "  Dinner poll ", "Name saved.\n"},
      {&options, LabelField::Name, std::nullopt, "Dinner poll\n"},
      {&options, LabelField::Notes, "line one\nline two", "Notes saved.\n"},
      {&options, LabelField::Notes, std::nullopt, "line one\nline two\n"},
      {&as_json, LabelField::Notes, "", "{\"appId\":\"abcdefghij23\",\"name\":\"Dinner poll\","
                                        "\"notes\":null}\n"},
      {&options, LabelField::Name, "  ", "Name cleared.\n"},
      {&options, LabelField::Notes, "", "Notes cleared.\n"},
  };
  for (const Step& step : steps) {
    CapturedConsole console;
    auto done = run_app_label(*step.options, step.field, step.text, console);
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(console.stdout_text, step.out);
  }

  CapturedConsole console;
  // Text that contains the app's own management key is refused, and nothing is printed.
  auto refused = run_app_label(options, LabelField::Notes, "key " + app.management_key, console);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Keep private credentials out of app names and notes");
  EXPECT_EQ(console.stdout_text, "");
}

}  // namespace
}  // namespace keplux
