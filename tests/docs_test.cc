// The completions and manual pages generated from the option table: every option reaches each
// of them where it belongs, the scripts parse in their shells and complete what the parsers
// accept, and the pages render without a warning.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "grammar/option_table.h"
#include "support/run_program.h"

namespace keplux {
namespace {

using grammar::Cmd;
using grammar::CommandInfo;
using grammar::OptionInfo;

// The folder of generated docs, set at build time by KEPLUX_DOCS_DIR; every script and page below
// is read from here.
const std::filesystem::path kDocs = KEPLUX_DOCS_DIR;

// Reads the whole file in binary mode; a file that can't be opened gives an empty string, not an
// error.
std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// True when an executable with that name is in one of three fixed folders; PATH is not searched.
bool has_program(const std::string& name) {
  for (const char* dir : {"/usr/bin/", "/bin/", "/usr/local/bin/"}) {
    if (::access((dir + name).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// A minimal environment for every helper program, a fixed search path and a UTF-8 locale, so
// results don't depend on the caller's settings.
std::vector<std::string> environment() { return {"PATH=/usr/bin:/bin", "LC_ALL=C.UTF-8"}; }

// The words naming the command on a command line ("app", "new"); empty for the program alone.
std::vector<std::string> command_line(const CommandInfo& info) {
  std::vector<std::string> words;
  if (!info.group.empty()) words.emplace_back(info.group);
  if (!info.word.empty()) words.emplace_back(info.word);
  return words;
}

// Collects the options whose accepted_by mask has the command's bit set; the help option is
// checked on its own, ahead of options().
std::vector<const OptionInfo*> options_of(Cmd id) {
  std::vector<const OptionInfo*> out;
  if (grammar::help_option().accepted_by & grammar::cmd_bit(id)) {
    out.push_back(&grammar::help_option());
  }
  for (const OptionInfo& option : grammar::options()) {
    if (option.accepted_by & grammar::cmd_bit(id)) out.push_back(&option);
  }
  return out;
}

// Long names from options() that the command does not accept; the completion tests require that
// none of them is offered for it.
std::set<std::string> long_names_elsewhere(Cmd id) {
  std::set<std::string> taken;
  for (const OptionInfo* option : options_of(id)) taken.emplace(option->name);
  std::set<std::string> out;
  for (const OptionInfo& option : grammar::options()) {
    if (!taken.contains(std::string(option.name))) out.emplace(option.name);
  }
  return out;
}

// Splits text into its distinct lines; duplicates collapse and order is lost.
std::set<std::string> lines_of(const std::string& text) {
  std::set<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.insert(line);
  return out;
}

// What bash offers for the command line `line`, completed at its end. The words are split as
// bash splits them for a completion function: at blanks, and "=" as a word of its own.
std::set<std::string> bash_offers(const std::string& line, const std::filesystem::path& cwd = {}) {
  // The script sources the completion file, rebuilds COMP_WORDS from the line, adds an empty last
  // word if the line ends in a blank, then calls _keplux and prints COMPREPLY one per line. For
  // "keplux --sandbox=o" the words are keplux, --sandbox, = and o.
  std::string script =
      "source \"$1\"; line=$2\n"
      "COMP_LINE=$line COMP_POINT=${#line} COMP_WORDS=()\n"
      "read -ra parts <<<\"$line\"\n"
      "for part in \"${parts[@]}\"; do\n"
      "  while [[ $part == *=* ]]; do\n"
      "    [[ -n ${part%%=*} ]] && COMP_WORDS+=(\"${part%%=*}\")\n"
      "    COMP_WORDS+=(=) part=${part#*=}\n"
      "  done\n"
      "  [[ -n $part ]] && COMP_WORDS+=(\"$part\")\n"
      "done\n"
      "[[ $line == *' ' ]] && COMP_WORDS+=('')\n"
      "COMP_CWORD=$((${#COMP_WORDS[@]} - 1))\n"
      "_keplux; printf '%s\\n' \"${COMPREPLY[@]}\"\n";
  // cwd sets the folder whose files and folders the completion can offer.
  test::RunOptions options;
  options.cwd = cwd;
  test::RunResult run = test::run_program(
      "/bin/bash", {"-c", script, "bash", (kDocs / "completions/keplux.bash").string(), line},
      environment(), options);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  std::set<std::string> offers = lines_of(run.out);
  // An empty COMPREPLY still prints one empty line through printf, so that line is dropped.
  offers.erase("");
  return offers;
}

// What fish offers for the command line `line` (the completion's words, descriptions dropped).
std::set<std::string> fish_offers(const std::string& line) {
  // fish sources the completion script, then complete -C lists what it would offer for the line.
  std::string script = "source $argv[1]; complete -C $argv[2]";
  test::RunResult run = test::run_program(
      "/usr/bin/fish",
      {"--no-config", "-c", script, (kDocs / "completions/keplux.fish").string(), line},
      environment());
  EXPECT_EQ(run.status, 0) << run.err;
  std::set<std::string> offers;
  // Each entry is a completion, optionally followed by a tab and its description; only the part
  // before the tab is kept.
  for (const std::string& entry : lines_of(run.out)) {
    if (!entry.empty()) offers.insert(entry.substr(0, entry.find('\t')));
  }
  return offers;
}

// The page as a reader sees it, as plain text with each run of white space made one space (so
// a phrase split by filling or justification is still found).
std::string rendered(const std::string& page) {
  // groff renders the page as UTF-8 text with hyphenation off and a 200n line length, and the -P
  // flags drop formatting sequences so plain text remains.
  test::RunResult run = test::run_program(
      "/usr/bin/groff",
      {"-man", "-Tutf8", "-rHY=0", "-rLL=200n", "-P", "-cbou", (kDocs / "man" / page).string()},
      environment());
  EXPECT_EQ(run.status, 0) << run.err;
  std::string text;
  // Each run of spaces, line feeds and tabs becomes one space, and leading white space is dropped;
  // "a \n b" becomes "a b".
  for (char c : run.out) {
    bool space = c == ' ' || c == '\n' || c == '\t';
    if (space && (text.empty() || text.back() == ' ')) continue;
    text += space ? ' ' : c;
  }
  return text;
}

TEST(GeneratedDocs, PagesRenderWithoutWarnings) {
  // groff with -ww -z reports every warning and discards the output, so a clean page gives status
  // 0 and empty standard error; man is checked as well when it is installed.
  for (std::string page : {"keplux.1", "keplux-dev-gateway.1"}) {
    SCOPED_TRACE(page);
    test::RunResult run = test::run_program(
        "/usr/bin/groff", {"-ww", "-z", "-man", (kDocs / "man" / page).string()}, environment());
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    if (has_program("man")) {
      test::RunResult man = test::run_program(
          "/usr/bin/man", {"--warnings", "-l", "-E", "UTF-8", (kDocs / "man" / page).string()},
          {"PATH=/usr/bin:/bin", "LC_ALL=C.UTF-8", "MANPAGER=cat", "PAGER=cat", "MANWIDTH=80"});
      EXPECT_EQ(man.status, 0);
      EXPECT_EQ(man.err, "");
    }
  }
}

// Every command's full words, every option name, each "-x, --name" pairing and each choice must
// appear in the rendered page.
TEST(GeneratedDocs, ManualPagesNameEveryCommandAndOption) {
  std::string keplux = rendered("keplux.1");
  for (const CommandInfo& info : grammar::commands()) {
    std::string words = "keplux";
    for (const std::string& word : command_line(info)) words += " " + word;
    EXPECT_NE(keplux.find(words), std::string::npos) << words;
  }
  // The sandbox and help options come from their own accessors and are added beside options() so
  // they are checked too.
  std::vector<const OptionInfo*> all = {&grammar::sandbox_option(), &grammar::help_option()};
  for (const OptionInfo& option : grammar::options()) all.push_back(&option);
  for (const OptionInfo* option : all) {
    EXPECT_NE(keplux.find(option->name), std::string::npos) << option->name;
    if (!option->short_name.empty()) {
      EXPECT_NE(keplux.find(std::string(option->short_name) + ", " + std::string(option->name)),
                std::string::npos)
          << option->short_name;
    }
    for (std::string_view choice : option->choices) {
      EXPECT_NE(keplux.find(choice), std::string::npos) << choice;
    }
  }
  for (std::string_view section : {"EXIT STATUS", "ENVIRONMENT", "FILES", "EXAMPLES"}) {
    EXPECT_NE(keplux.find(section), std::string::npos) << section;
  }

  // The gateway page must show each gateway option followed by its placeholder when it has one, as
  // "--name PLACEHOLDER".
  std::string gateway = rendered("keplux-dev-gateway.1");
  for (const OptionInfo& option : grammar::gateway_options()) {
    std::string tag(option.name);
    if (!option.placeholder.empty()) tag += " " + std::string(option.placeholder);
    EXPECT_NE(gateway.find(tag), std::string::npos) << tag;
  }
  // keplux's own options are not the gateway's.
  EXPECT_EQ(gateway.find("--expires-in"), std::string::npos);
}

// The environment variables a program's own code reads by name (tests excluded).
std::set<std::string> variables_read_under(const std::filesystem::path& dir) {
  // Matches only getenv calls with a literal name in quotes; a name passed in a variable is not
  // found.
  static const std::regex kGetenv(R"re(getenv\("([A-Za-z_][A-Za-z0-9_]*)"\))re");
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    std::string file = entry.path().filename().string();
    // Test sources are skipped, and only .cc and .h files are scanned.
    if (!entry.is_regular_file() || file.ends_with("_test.cc")) {
      continue;
    }
    if (!file.ends_with(".cc") && !file.ends_with(".h")) continue;
    std::string text = read_text(entry.path());
    for (std::sregex_iterator it(text.begin(), text.end(), kGetenv), end; it != end; ++it) {
      names.insert((*it)[1]);
    }
  }
  return names;
}

TEST(GeneratedDocs, ManualPagesListEveryEnvironmentVariableRead) {
  const std::filesystem::path source = KEPLUX_SOURCE_DIR;
  struct Page {
    std::string page;
    std::filesystem::path code;
  };
  // Each page is checked against the code of its own program: keplux.1 against src, the gateway
  // page against devgateway.
  for (const Page& p : {Page{"keplux.1", source / "src"}, Page{"keplux-dev-gateway.1", source / "devgateway"}}) {
    SCOPED_TRACE(p.page);
    std::string text = rendered(p.page);
    // The section runs from ENVIRONMENT to the next FILES; if FILES is missing, substr takes the
    // rest of the page.
    size_t environment = text.find("ENVIRONMENT");
    size_t files = text.find("FILES", environment);
    ASSERT_NE(environment, std::string::npos);
    std::string section = text.substr(environment, files - environment);
    std::set<std::string> names = variables_read_under(p.code);
    // A scan that finds no names would let the loop pass without checking anything, so an empty
    // set fails.
    EXPECT_FALSE(names.empty());
    for (const std::string& name : names) {
      EXPECT_NE(section.find(name), std::string::npos) << name << " is read but not documented";
    }
  }
}

// Each completion script is checked for syntax by its own shell without being run; a shell that is
// not installed is skipped.
TEST(GeneratedDocs, ScriptsParseInTheirShells) {
  struct Shell {
    std::string program;
    std::vector<std::string> check;
    std::string script;
  };
  const Shell shells[] = {
      {"/bin/bash", {"-n"}, "keplux.bash"},
      {"/usr/bin/zsh", {"-n"}, "_keplux"},
      {"/usr/bin/fish", {"--no-execute"}, "keplux.fish"},
  };
  for (const Shell& shell : shells) {
    SCOPED_TRACE(shell.script);
    if (::access(shell.program.c_str(), X_OK) != 0) continue;  // that shell is not installed
    std::vector<std::string> args = shell.check;
    args.push_back((kDocs / "completions" / shell.script).string());
    test::RunResult run = test::run_program(shell.program, args, environment());
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
  }
}

// For each command other than the program alone, completing "-" after its words and positionals
// must offer every option it accepts, long and short, and no long name it doesn't accept.
TEST(GeneratedDocs, BashOffersEachCommandItsOwnOptions) {
  for (const CommandInfo& info : grammar::commands()) {
    if (info.id == Cmd::Top) continue;
    std::string line = "keplux";
    for (const std::string& word : command_line(info)) line += " " + word;
    // Give the positionals first so the cursor sits where options go.
    for (const grammar::Positional& p : info.positionals) line += " " + std::string(p.name);
    line += " -";
    SCOPED_TRACE(line);
    std::set<std::string> offers = bash_offers(line);
    for (const OptionInfo* option : options_of(info.id)) {
      EXPECT_TRUE(offers.contains(std::string(option->name))) << option->name;
      if (!option->short_name.empty()) {
        EXPECT_TRUE(offers.contains(std::string(option->short_name))) << option->short_name;
      }
    }
    for (const std::string& other : long_names_elsewhere(info.id)) {
      EXPECT_FALSE(offers.contains(other)) << other;
    }
  }
}

// Value completion: choices from the table, commands by prefix, files and folders where paths go,
// and nothing for free values or after the last positional.
TEST(GeneratedDocs, BashCompletesValuesFromTheTable) {
  // A scratch folder with one file and one folder, to see files and folders offered.
  std::filesystem::path scratch = std::filesystem::temp_directory_path() /
                                  ("keplux-docs-" + std::to_string(::getpid()));
  // The folder name carries the process ID so concurrent runs don't share it; it holds one folder,
  // site, and one file, bundle.zip.
  std::filesystem::create_directories(scratch / "site");
  std::ofstream(scratch / "bundle.zip") << "x";

  struct Case {
    std::string line;
    std::set<std::string> offers;
  };
  // Where only a folder fits, as for serve, bundle.zip is absent from the offers.
  const Case cases[] = {
      {"keplux --sandbox=", {"auto", "required", "off"}},
      {"keplux --sandbox=o", {"off"}},
      {"keplux --sandbox=off ap", {"app"}},
      {"keplux --sandbox ap", {"app"}},
      {"keplux app ti", {"title"}},
      {"keplux origin r", {"remove", "run"}},
      {"keplux request /api/x -X P", {"POST", "PUT", "PATCH"}},
      {"keplux app expires n", {"never"}},
      {"keplux app new --expires-in ", {"6h", "7d", "3mo"}},
      // Saved app IDs can't be listed without reading the private store: file names instead.
      {"keplux app use ", {"bundle.zip", "site"}},
      {"keplux app info --app ", {"bundle.zip", "site"}},
      {"keplux app publish ", {"bundle.zip", "site"}},
      {"keplux app serve ", {"site"}},
      {"keplux origin serve /files ", {"site"}},
      {"keplux request /api/x -o b", {"bundle.zip"}},
      {"keplux request /api/x -d a=b --max", {"--max-time"}},
      // Free values offer nothing rather than guesses, and nothing follows the last positional.
      {"keplux app new --session ", {}},
      {"keplux origin add /tools ", {}},
      {"keplux app use app1 ", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(bash_offers(c.line, scratch), c.offers);
  }
  std::filesystem::remove_all(scratch);
}

// fish is asked for options after each command's words only, without positionals; a missing fish
// skips the whole test.
TEST(GeneratedDocs, FishOffersEachCommandItsOwnOptions) {
  if (!has_program("fish")) GTEST_SKIP() << "fish is not installed";
  for (const CommandInfo& info : grammar::commands()) {
    if (info.id == Cmd::Top) continue;
    std::string line = "keplux";
    for (const std::string& word : command_line(info)) line += " " + word;
    line += " -";
    SCOPED_TRACE(line);
    std::set<std::string> offers = fish_offers(line);
    for (const OptionInfo* option : options_of(info.id)) {
      EXPECT_TRUE(offers.contains(std::string(option->name))) << option->name;
    }
    for (const std::string& other : long_names_elsewhere(info.id)) {
      EXPECT_FALSE(offers.contains(other)) << other;
    }
  }
  // fish returns each value joined to its option, so every offer carries the --sandbox= prefix.
  std::set<std::string> modes = fish_offers("keplux --sandbox=");
  EXPECT_EQ(modes, (std::set<std::string>{"--sandbox=auto", "--sandbox=required", "--sandbox=off"}));
}

TEST(GeneratedDocs, ZshDescribesEachCommandsOptions) {
  // zsh can't be asked for completions without a terminal, so check that each command's
  // _arguments call names exactly its options.
  std::string script = read_text(kDocs / "completions/_keplux");
  for (const CommandInfo& info : grammar::commands()) {
    if (info.id == Cmd::Top) continue;
    // Each command's branch in the zsh script starts with its words quoted after four spaces and
    // ends at the next " ;;" line.
    std::string key = info.group.empty() ? std::string(info.word)
                                          : std::string(info.group) + " " + std::string(info.word);
    size_t start = script.find("    '" + key + "'");
    ASSERT_NE(start, std::string::npos) << key;
    size_t end = script.find(" ;;\n", start);
    std::string block = script.substr(start, end - start);
    SCOPED_TRACE(key);
    for (const OptionInfo* option : options_of(info.id)) {
      // Each accepted option must appear as its name followed by "[", the bracket that opens its
      // description in an _arguments spec.
      EXPECT_NE(block.find(std::string(option->name) + "["), std::string::npos) << option->name;
    }
    for (const std::string& other : long_names_elsewhere(info.id)) {
      EXPECT_EQ(block.find(")" + other + "["), std::string::npos) << other;
    }
  }
}

}  // namespace
}  // namespace keplux
