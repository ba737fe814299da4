/*
 * Tests the record handed from launcher to contained run and the checks on it. bootstrap_json and
 * parse_bootstrap must round-trip a record with its members in a fixed order, refuse a path that
 * is not valid text, and reject every malformed shape with one message. check_isolated must accept
 * only a report that is active in the parsed mode, under a PID 1 named bwrap, with all three
 * namespaces differing from the launcher's. Each case starts from sample() and changes one thing,
 * so a failure names the rule that broke.
 */
#include "sandbox/bootstrap.h"

#include <gtest/gtest.h>

namespace keplux {
namespace {

// A fully filled record: three distinct namespace identities, a session, a Required, active and
// available report with one writable and one read-only grant, and a config folder. Tests copy it
// and change single fields.
Bootstrap sample() {
  Bootstrap b;
  b.namespaces = {"mnt:[1]", "pid:[2]", "user:[3]"};
  b.session = "tty-abc-1-2-3";
  b.report = Report{SandboxMode::Required, true, true,
                    {{"/home/ana/.local/share/keplux", true}, {"/home/ana/project", false}},
                    "/home/ana/.config/keplux"};
  return b;
}

// The exact expected text pins both the member order and the compact form, so any change in how
// the writer orders or spaces members breaks this test.
TEST(Bootstrap, SerialisesInRecordOrderAndReadsBack) {
  auto json = bootstrap_json(sample());
  ASSERT_TRUE(json);
  EXPECT_EQ(*json,
            R"({"namespaces":["mnt:[1]","pid:[2]","user:[3]"],"session":"tty-abc-1-2-3",)"
            R"("report":{"mode":"required","active":true,"available":true,"grants":[)"
            R"({"path":"/home/ana/.local/share/keplux","writable":true},)"
            R"({"path":"/home/ana/project","writable":false}],)"
            R"("config":"/home/ana/.config/keplux"}})");
  auto back = parse_bootstrap(*json);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->namespaces, sample().namespaces);
  EXPECT_EQ(back->session, sample().session);
  EXPECT_EQ(back->report.mode, SandboxMode::Required);
  ASSERT_EQ(back->report.grants.size(), 2u);
  EXPECT_EQ(back->report.grants[1].path, "/home/ana/project");
  EXPECT_FALSE(back->report.grants[1].writable);
  EXPECT_EQ(back->report.config, "/home/ana/.config/keplux");

  // Both optional members are cleared: the record must still round-trip, and each must come back
  // absent rather than as an empty string.
  Bootstrap none = sample();
  none.session.reset();
  none.report.config.reset();
  auto again = parse_bootstrap(*bootstrap_json(none));
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->session);
  EXPECT_FALSE(again->report.config);
}

TEST(Bootstrap, PathsThatAreNotTextCannotBeHandedOver) {
  Bootstrap b = sample();
  // A grant path holding a byte that is not valid text cannot be written as JSON, so serialising
  // the whole record fails with the fixed message.
  b.report.grants.push_back({"/home/ana/\xff", false});
  auto json = bootstrap_json(b);
  ASSERT_FALSE(json);
  EXPECT_EQ(json.error(), "Couldn't prepare sandbox metadata");
}

TEST(Bootstrap, RefusesAnythingButAWellFormedRecord) {
  // A valid report member, reused so that each bad record below differs from an accepted one only
  // in the part under test.
  const std::string report =
      R"("report":{"mode":"auto","active":true,"available":true,"grants":[],"config":null})";
  // In order: empty, not JSON, wrong top-level type, no report, numeric namespaces, numeric
  // session, session left out (null must be written, not omitted), a capitalised mode, a string
  // for a boolean, a grant without writable, grants as an object, a namespace that is not text,
  // and arrays nested 100000 deep.
  const std::string bad[] = {
      "",
      "not json",
      "[]",
      "{\"namespaces\":[],\"session\":null}",
      "{\"namespaces\":[1,2,3],\"session\":null," + report + "}",
      "{\"namespaces\":[],\"session\":7," + report + "}",
      "{\"namespaces\":[]," + report + "}",
      R"({"namespaces":[],"session":null,"report":{"mode":"Auto","active":true,"available":true,"grants":[],"config":null}})",
      R"({"namespaces":[],"session":null,"report":{"mode":"auto","active":"yes","available":true,"grants":[],"config":null}})",
      R"({"namespaces":[],"session":null,"report":{"mode":"auto","active":true,"available":true,"grants":[{"path":"/x"}],"config":null}})",
      R"({"namespaces":[],"session":null,"report":{"mode":"auto","active":true,"available":true,"grants":{},"config":null}})",
      "{\"namespaces\":[\"\xff\"],\"session\":null," + report + "}",
      std::string(100000, '[') + std::string(100000, ']'),
  };
  for (const std::string& text : bad) {
    auto parsed = parse_bootstrap(text);
    // Only the first 200 characters are printed, so the deeply nested case doesn't flood the log.
    ASSERT_FALSE(parsed) << text.substr(0, 200);
    EXPECT_EQ(parsed.error(), "Invalid sandbox launch metadata");
  }
}

// Baseline: the namespaces inside all differ from sample()'s, the parsed mode matches the report's
// Required, and PID 1 is bwrap. Each case changes one input from there.
TEST(Bootstrap, AcceptedOnlyInsideFreshNamespacesUnderBwrap) {
  const std::vector<std::string> inside = {"mnt:[11]", "pid:[12]", "user:[13]"};
  struct Case {
    const char* label;
    // Every input is passed by reference, so one case can alter any of the four.
    void (*change)(Bootstrap&, std::vector<std::string>&, SandboxMode&, std::string&);
    bool accepted;
  } cases[] = {
      {"isolated", [](Bootstrap&, std::vector<std::string>&, SandboxMode&, std::string&) {}, true},
      {"comm with line feed",
       [](Bootstrap&, std::vector<std::string>&, SandboxMode&, std::string& comm) {
         // Surrounding spaces and the line feed that a comm read ends with are tolerated.
         comm = "  bwrap\n";
       },
       true},
      {"same mount namespace",
       [](Bootstrap&, std::vector<std::string>& own, SandboxMode&, std::string&) {
         // Sharing just one namespace with the launcher is enough to refuse: here mnt equals
         // sample()'s mnt:[1].
         own[0] = "mnt:[1]";
       },
       false},
      {"same pid namespace",
       [](Bootstrap&, std::vector<std::string>& own, SandboxMode&, std::string&) {
         own[1] = "pid:[2]";
       },
       false},
      {"same user namespace",
       [](Bootstrap&, std::vector<std::string>& own, SandboxMode&, std::string&) {
         own[2] = "user:[3]";
       },
       false},
      {"pid 1 is not bwrap",
       [](Bootstrap&, std::vector<std::string>&, SandboxMode&, std::string& comm) {
         comm = "systemd\n";
       },
       false},
      {"inactive report",
       [](Bootstrap& b, std::vector<std::string>&, SandboxMode&, std::string&) {
         b.report.active = false;
       },
       false},
      {"other mode",
       [](Bootstrap&, std::vector<std::string>&, SandboxMode& mode, std::string&) {
         // The run parsed Off while the report says Required; the modes must match.
         mode = SandboxMode::Off;
       },
       false},
      {"two namespaces",
       [](Bootstrap& b, std::vector<std::string>&, SandboxMode&, std::string&) {
         // A list with only two identities is refused rather than compared as far as it goes.
         b.namespaces.pop_back();
       },
       false},
  };
  for (const Case& c : cases) {
    Bootstrap b = sample();
    std::vector<std::string> own = inside;
    SandboxMode mode = SandboxMode::Required;
    std::string comm = "bwrap\n";
    c.change(b, own, mode, comm);
    auto checked = check_isolated(b, mode, own, comm);
    // Whichever rule fails, the error is always kUnverifiedBypass.
    EXPECT_EQ(checked.has_value(), c.accepted) << c.label;
    if (!checked) {
      EXPECT_EQ(checked.error(), kUnverifiedBypass) << c.label;
    }
  }
}

TEST(Bootstrap, ACopiedValueIsRefusedOutsideAContainer) {
  auto own = namespace_identities();
  ASSERT_TRUE(own);
  Bootstrap b = sample();
  // Outside a container this process's namespaces equal the recorded ones, so entry must refuse;
  // the test assumes it runs unisolated.
  b.namespaces = *own;  // exactly what a launcher in this process would have handed over
  auto entered = enter_sandboxed_run(*bootstrap_json(b), SandboxMode::Required);
  ASSERT_FALSE(entered);
  EXPECT_EQ(entered.error(), kUnverifiedBypass);
}

}  // namespace
}  // namespace keplux
