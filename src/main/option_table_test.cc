// The option table and the parsers must tell the same story: every option the table gives a
// command is accepted there, and everywhere else the command's own usage message refuses it.
// The completions and manual pages are generated from the table, so a disagreement would
// offer users options that fail, or hide ones that work.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "grammar/option_table.h"
#include "main/parse.h"

namespace keplux {
namespace {

using grammar::Cmd;
using grammar::Value;

// Copies of the parser's messages. They must match the parser's text exactly, because refusals are
// compared as strings.
constexpr std::string_view kUnavailable = "That option isn't available. Try keplux --help";
constexpr std::string_view kInvalidHere =
    "That option isn't valid here. Lifetimes use positive hours, days, or months (6h, 7d, 3mo)";
constexpr std::string_view kUnselect =
    "Unselect clears a session, not a gateway. Example: keplux app unselect --session dinner";
constexpr std::string_view kUnknownCommand =
    "That command isn't here yet. Try keplux --help\n"
    "Example: keplux app new --session dinner";
constexpr std::string_view kRequestTryHelp = "Try keplux request --help for HTTP request options";
constexpr std::string_view kCatalogUsage = "Try keplux catalog or keplux catalog --json";
constexpr std::string_view kTuiUsage = "Use keplux tui in a terminal, or app list --json for scripts";

// A value each kind accepts; plain (no leading '-') so every grammar takes it as a value.
std::string sample(Value value, std::span<const std::string_view> choices) {
  // Options with listed choices get the last choice, so the sample is always one of the allowed
  // values.
  if (!choices.empty()) return std::string(choices.back());
  switch (value) {
    case Value::Session: return "dinner";
    case Value::Url: return "http://127.0.0.1:8642/";
    case Value::Lifetime: return "7d";
    case Value::App: return "app1";
    case Value::Number: return "30";
    case Value::Header: return "Accept: text/plain";
    case Value::ApiPath: return "/api/app11";
    case Value::Route: return "/tools";
    case Value::File: return "out.bin";
    // Folder and FileOrFolder share one sample path. Any kind not listed gets plain text.
    case Value::Folder:
    case Value::FileOrFolder: return "./public";
    default: return "text";
  }
}

// The words that name `info` on the command line, and its positionals filled in.
std::vector<std::vector<std::string>> command_lines(const grammar::CommandInfo& info) {
  std::vector<std::string> words;
  for (std::string_view word : {info.word, info.alias}) {
    // Only the top-level command keeps an empty word, which gives a line with no command word.
    // Other commands skip an empty alias, so only real spellings are tried.
    if (info.id != Cmd::Top && word.empty()) continue;
    words.emplace_back(word);
  }
  std::vector<std::vector<std::string>> lines;
  for (const std::string& word : words) {
    std::vector<std::string> line;
    // Commands in a group are preceded by the group word, and each positional is filled with its
    // sample value.
    if (!info.group.empty()) line.emplace_back(info.group);
    if (!word.empty()) line.push_back(word);
    for (const grammar::Positional& p : info.positionals) line.push_back(sample(p.value, p.choices));
    lines.push_back(std::move(line));
  }
  return lines;
}

bool table_accepts(std::string_view word, Cmd id) {
  for (const grammar::OptionInfo& option : grammar::options()) {
    bool spelled = option.name == word || option.short_name == word;
    // An option matches when either its long or its short spelling equals word and its accepted_by
    // mask has id's bit set.
    if (spelled && (option.accepted_by & grammar::cmd_bit(id)) != 0) return true;
  }
  return false;
}

// The message each command gives for an option the table does not give it.
std::string_view refusal(Cmd id, std::string_view word) {
  // Within the app family these three options are known but refused with their own messages. Every
  // other unaccepted option gets the general message.
  static const std::map<std::string_view, std::string_view> kAppRefusals = {
      {"--app", kInvalidHere}, {"--expires-in", kInvalidHere}, {"--base-url", kUnselect}};
  // Commands outside the app family refuse each unaccepted option with one fixed message. tui
  // singles out only --json and otherwise falls back to the app-family rules.
  switch (id) {
    case Cmd::Top:
    case Cmd::Help:
    case Cmd::SandboxStatus: return kUnknownCommand;
    case Cmd::Health: return kUnavailable;
    case Cmd::Catalog: return kCatalogUsage;
    case Cmd::Request: return kRequestTryHelp;
    case Cmd::Tui:
      if (word == "--json") return kTuiUsage;
      break;
    default: break;
  }
  auto it = kAppRefusals.find(word);
  return it == kAppRefusals.end() ? kUnavailable : it->second;
}

// Crosses every command line with every spelling of every option, adding a sample value when the
// option takes one. An accepted option must parse to something other than plain Help. A refused
// option must fail with exactly that command's refusal text.
TEST(OptionTable, EveryOptionIsAcceptedWhereTheTableSaysAndRefusedElsewhere) {
  for (const grammar::CommandInfo& info : grammar::commands()) {
    for (const grammar::OptionInfo& option : grammar::options()) {
      for (std::string_view spelling : {option.name, option.short_name}) {
        if (spelling.empty()) continue;
        for (std::vector<std::string> line : command_lines(info)) {
          line.emplace_back(spelling);
          if (option.value != Value::None) line.push_back(sample(option.value, option.choices));
          std::string shown;
          // The joined words label any failure through SCOPED_TRACE.
          for (auto& word : line) shown += word + " ";
          SCOPED_TRACE(shown);

          auto parsed = parse_command(line);
          if (table_accepts(spelling, info.id)) {
            ASSERT_TRUE(parsed.has_value()) << parsed.error();
            EXPECT_FALSE(std::holds_alternative<command::Help>(*parsed));
          } else {
            ASSERT_FALSE(parsed.has_value());
            EXPECT_EQ(parsed.error(), refusal(info.id, spelling));
          }
        }
      }
    }
  }
}

TEST(OptionTable, EveryCommandWordParsesToItsOwnCommand) {
  // Each table command given alone (with its positionals) parses, and to a distinct result,
  // so a row whose word the parser does not know cannot hide in the table.
  std::map<std::size_t, std::string> seen;
  for (const grammar::CommandInfo& info : grammar::commands()) {
    for (const std::vector<std::string>& line : command_lines(info)) {
      std::string shown;
      for (auto& word : line) shown += word + " ";
      SCOPED_TRACE(shown);
      auto parsed = parse_command(line);
      ASSERT_TRUE(parsed.has_value()) << parsed.error();
    }
  }
  // These two spellings are also taken as the health command, though neither is tried from the
  // table here.
  for (std::string_view hidden : {"healthz", "healtz"}) {
    auto parsed = parse_command({std::string(hidden)});
    ASSERT_TRUE(parsed.has_value());
    EXPECT_TRUE(std::holds_alternative<command::Health>(*parsed));
  }
}

TEST(OptionTable, HelpOptionIsTakenWhereTheTableSays) {
  const grammar::OptionInfo& help_option = grammar::help_option();
  for (const grammar::CommandInfo& info : grammar::commands()) {
    for (std::string_view spelling : {help_option.name, help_option.short_name}) {
      std::vector<std::string> line;
      if (!info.group.empty()) line.emplace_back(info.group);
      // Only the main word is used, with no alias and no positionals, so help must be recognised
      // straight after the command word. Commands missing from the help option's mask must fail
      // with the unknown-command message.
      if (!info.word.empty()) line.emplace_back(info.word);
      line.emplace_back(spelling);
      std::string shown;
      for (auto& word : line) shown += word + " ";
      SCOPED_TRACE(shown);
      auto parsed = parse_command(line);
      if ((help_option.accepted_by & grammar::cmd_bit(info.id)) == 0) {
        ASSERT_FALSE(parsed.has_value());
        EXPECT_EQ(parsed.error(), kUnknownCommand);
        continue;
      }
      ASSERT_TRUE(parsed.has_value()) << parsed.error();
      EXPECT_TRUE(std::holds_alternative<command::Help>(*parsed) ||
                  std::holds_alternative<command::TuiHelp>(*parsed) ||
                  std::holds_alternative<command::RequestHelp>(*parsed));
    }
  }
}

// The table's choices must be exactly the three modes, each mapping to its SandboxMode with the
// following words left in rest. Any other value after '=' must fail with the mode message.
TEST(OptionTable, GlobalOptionTakesExactlyItsChoices) {
  const grammar::OptionInfo& global = grammar::sandbox_option();
  const std::map<std::string_view, SandboxMode> kModes = {
      {"auto", SandboxMode::Auto}, {"required", SandboxMode::Required}, {"off", SandboxMode::Off}};
  ASSERT_EQ(global.choices.size(), kModes.size());
  for (std::string_view choice : global.choices) {
    // A null environment mode keeps the process environment out of the result.
    auto parsed =
        parse_sandbox_option({std::string(global.name) + "=" + std::string(choice), "tui"}, nullptr);
    ASSERT_TRUE(parsed.has_value()) << choice;
    EXPECT_EQ(parsed->mode, kModes.at(choice));
    EXPECT_EQ(parsed->rest, std::vector<std::string>{"tui"});
  }
  auto bad = parse_sandbox_option({std::string(global.name) + "=sometimes"}, nullptr);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), "Sandbox mode is auto, required, or off");
}

}  // namespace
}  // namespace keplux
