// The command line as a user meets it: exit statuses, exact output, and usage errors that leave
// no trace on disk.
#include <gtest/gtest.h>

#include <filesystem>

#include "catalog/catalog.h"
#include "main/texts.h"
#include "support/run_program.h"

namespace keplux {
namespace {

using test::run_keplux;
using test::TestHome;

// Counts every file and folder under root at any depth, so a run that creates anything changes the
// total.
size_t count_entries(const std::filesystem::path& root) {
  size_t n = 0;
  for (auto it = std::filesystem::recursive_directory_iterator(root);
       it != std::filesystem::recursive_directory_iterator(); ++it) {
    ++n;
  }
  return n;
}

// Each fixed text must come out exactly on standard output, with status 0 and nothing on standard
// error; help flags work after a group, after a command and after a global option.
TEST(CommandLine, FixedTextsOnStandardOutput) {
  TestHome home;
  struct Case {
    std::vector<std::string> args;
    std::string_view out;
  } cases[] = {
      {{}, kWelcomeText},
      {{"--help"}, kUsageText},
      {{"help"}, kUsageText},
      {{"app"}, kUsageText},
      {{"origin"}, kUsageText},
      {{"catalog", "--help"}, kUsageText},
      {{"--sandbox=off", "-h"}, kUsageText},
      {{"-V"}, kVersionText},
      {{"request", "--help"}, kRequestUsageText},
      {{"tui", "-h"}, kTuiUsageText},
  };
  for (const Case& c : cases) {
    auto r = run_keplux(c.args, home.env());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
  }
  // The catalog has no fixed constant; its text and JSON forms are compared with what catalog_text
  // and catalog_json return in this process.
  auto text = run_keplux({"catalog"}, home.env());
  EXPECT_EQ(text.status, 0);
  EXPECT_EQ(text.out, catalog_text());
  auto json = run_keplux({"catalog", "--json"}, home.env());
  EXPECT_EQ(json.status, 0);
  EXPECT_EQ(json.out, catalog_json());
}

// Every usage error must exit with status 2, write only its message to standard error, and leave
// the home's entry count unchanged.
TEST(CommandLine, UsageErrorsExitTwoAndTouchNothing) {
  TestHome home;
  // Counted once before all the cases, so an entry left by any single case fails the check at the
  // end.
  size_t before = count_entries(home.root());
  struct Case {
    std::vector<std::string> args;
    std::string err;
    std::vector<std::string> extra_env = {};
  } cases[] = {
      {{"--help", "extra"},
       "That command isn't here yet. Try keplux --help\nExample: keplux app new --session dinner\n"},
      {{"--sandbox=maybe", "app", "new"}, "Sandbox mode is auto, required, or off\n"},
      {{"app", "new"}, "Sandbox mode is auto, required, or off\n", {"KEPLUX_SANDBOX=on"}},
      {{"--sandbox", "--sandbox=off", "tui"}, "Choose sandbox mode only once, before the command\n"},
      {{"health", "--json", "--json"}, "That option isn't available. Try keplux --help\n"},
      {{"health", "--base-url"}, "--base-url needs a URL\n"},
      {{"app", "new", "--session", "dinner", "--session", "x"},
       "That option was specified more than once\n"},
      {{"app", "new", "--session", "no way"},
       "Session names use 1–64 letters, digits, underscores, or hyphens\n"},
      {{"app", "new", "--base-url", "https://u:p@example.com"},
       "The base URL must be an HTTP(S) origin without credentials, a path, query, or fragment\n"},
      {{"app", "publish"}, "Choose a public folder or ZIP: keplux app publish ./public\n"},
      {{"tui", "--json"}, "Use keplux tui in a terminal, or app list --json for scripts\n"},
      {{"request", "/api/a", "-o", "-"}, "Choose a new output filename; omit --output for stdout\n"},
      {{"request", "/api/../x"},
       "Use a safe /api/... path on the selected app; cross-origin URLs and ambiguous paths are "
       "refused\n"},
  };
  for (const Case& c : cases) {
    auto env = home.env();
    // Each extra_env entry is NAME=VALUE; any variable with the same name is erased before the
    // entry is added.
    for (auto& e : c.extra_env) {
      // Replace a variable the home already sets rather than shadow it.
      std::erase_if(env, [&](const std::string& v) { return v.substr(0, v.find('=')) == e.substr(0, e.find('=')); });
      env.push_back(e);
    }
    auto r = run_keplux(c.args, env);
    EXPECT_EQ(r.status, 2) << c.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_EQ(count_entries(home.root()), before);
}

}  // namespace
}  // namespace keplux

namespace keplux {
namespace {

// Output to a full device must become status 1 and one message on standard error, for fixed texts,
// the catalog and app list alike.
TEST(CommandLine, AResultThatCannotBeWrittenIsAFailure) {
  TestHome home;
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--help"}, {"catalog"}, {"app", "list"}}) {
    auto r = run_keplux(args, home.env(), {.stdout_to = test::StdoutTo::DevFull});
    EXPECT_EQ(r.status, 1) << args[0];
    EXPECT_EQ(r.err, "Couldn't write to standard output\n") << args[0];
  }
}

// When the reader has closed the pipe, the run still ends with status 1 and prints nothing to
// standard error.
TEST(CommandLine, AReaderThatLeftEndsTheRunQuietly) {
  TestHome home;
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--help"}, {"catalog", "--json"}, {"app", "list"}}) {
    auto r = run_keplux(args, home.env(), {.stdout_to = test::StdoutTo::ClosedPipe});
    EXPECT_EQ(r.status, 1) << args[0];  // not killed by SIGPIPE (128 + 13)
    EXPECT_EQ(r.err, "") << args[0];
  }
}

}  // namespace
}  // namespace keplux
