/*
 * Holds the command-line grammar as constant tables: commands, options that each carry a bit set
 * of the commands accepting them, and the gateway's options, with the global --sandbox and --help
 * rows kept apart. Lookups scan a table and take the first match, so the order of the option rows
 * decides which row a family lookup returns. A command is found by its identifier through a direct
 * index, which a compile-time check of the row order keeps valid. The accessors return spans over
 * these static arrays.
 */
#include "grammar/option_table.h"

#include <algorithm>
#include <array>

namespace keplux::grammar {
namespace {

using enum Cmd;

constexpr std::string_view kSandboxModes[] = {"auto", "required", "off"};
// Offered by completion; any upper-case method but CONNECT and TRACE is accepted.
constexpr std::string_view kMethods[] = {"GET", "POST", "PUT", "PATCH", "DELETE", "HEAD",
                                         "OPTIONS"};
// The whole list serves the `app expires` positional. --expires-in takes subspan(1), which drops
// "never", so a new app can be given only 6h, 7d or 3mo.
constexpr std::string_view kLifetimes[] = {"never", "6h", "7d", "3mo"};

// The origin commands and tui, added to the --app row below so that they take --app the way `app
// info` does.
constexpr CmdSet kAppInfoLike = kOriginCommands | cmd_bit(Tui);

// accepted_by stays 0 and the row is not in kOptions, so neither option lookup can return it; only
// sandbox_option reaches it.
constexpr OptionInfo kSandbox{
    .name = "--sandbox",
    .value = Value::Choice,
    .placeholder = "MODE",
    .choices = kSandboxModes,
    .help = "Default auto; --sandbox means required",
};

// Also kept out of kOptions, so find_option never returns it. is_help_word matches its spellings
// without consulting accepted_by.
constexpr OptionInfo kHelp{
    .name = "--help",
    .short_name = "-h",
    // `keplux help --help` and `keplux sandbox status --help` are not commands.
    .accepted_by = kEveryCommand & ~cmds(Help, SandboxStatus),
    .help = "Find your way around",
};

// Rows that share a spelling accept disjoint sets of commands, so find_option finds at most one
// row for a given command. For example, "--base-url" with AppUnselect matches no row, because the
// app row excludes it. find_option_in with kAppFamily still returns that app row, and its
// UnselectGateway refusal explains the rejection. A row with same_as is recorded under that name,
// so "--data-binary" counts as "--data".
constexpr OptionInfo kOptions[] = {
    {.name = "--version", .short_name = "-V", .accepted_by = cmd_bit(Top),
     .help = "Show this CLI's version"},

    // health
    {.name = "--json", .accepted_by = cmd_bit(Health), .help = "Same check, as JSON"},
    {.name = "--base-url", .value = Value::Url, .placeholder = "URL",
     .accepted_by = cmd_bit(Health), .help = "Check another Keplux gateway"},

    // catalog, sandbox status
    {.name = "--json", .accepted_by = cmd_bit(Catalog),
     .help = "Capability names and references"},
    {.name = "--json", .accepted_by = cmd_bit(SandboxStatus),
     .help = "The isolation report, as JSON"},

    // app, origin and tui
    {.name = "--json", .accepted_by = kAppCommands | kOriginCommands,
     .help = "Results without secrets, as JSON"},
    {.name = "--session", .value = Value::Session, .placeholder = "NAME",
     .accepted_by = kAppFamily, .help = "Explicit context for agents/scripts"},
    {.name = "--base-url", .value = Value::Url, .placeholder = "URL",
     .accepted_by = kAppFamily & ~cmd_bit(AppUnselect), .refusal = Refusal::UnselectGateway,
     .help = "Use another gateway"},
    {.name = "--app", .value = Value::App, .placeholder = "APP_ID",
     .accepted_by = cmds(AppInfo, AppExpires, AppPublish, AppName, AppNotes, AppServe) |
                    kAppInfoLike,
     .refusal = Refusal::LifetimeRule, .help = "Act on a saved app (ID or local name)"},
    {.name = "--expires-in", .value = Value::Lifetime, .placeholder = "LIFETIME",
     .choices = std::span(kLifetimes).subspan(1), .accepted_by = cmd_bit(AppNew),
     .refusal = Refusal::LifetimeRule, .help = "Online lifetime for a new app (h, d, mo)"},
    {.name = "--chunks", .accepted_by = cmd_bit(AppPublish),
     .help = "Upload through a resumable session, in chunks"},

    // request
    {.name = "--request", .short_name = "-X", .value = Value::Method, .placeholder = "METHOD",
     .choices = kMethods, .accepted_by = cmd_bit(Request),
     .help = "HTTP method (GET, or POST with data)"},
    {.name = "--header", .short_name = "-H", .value = Value::Header, .placeholder = "'Name: value'",
     .accepted_by = cmd_bit(Request), .repeatable = true,
     .help = "Add an ordinary header; repeat as needed"},
    {.name = "--data", .short_name = "-d", .value = Value::Text, .placeholder = "DATA",
     .accepted_by = cmd_bit(Request), .help = "Literal body, @file, or @- for stdin"},
    {.name = "--data-binary", .same_as = "--data", .value = Value::Text, .placeholder = "DATA",
     .accepted_by = cmd_bit(Request), .help = "Same, preserving all input bytes"},
    {.name = "--output", .short_name = "-o", .value = Value::File, .placeholder = "FILE",
     .accepted_by = cmd_bit(Request), .help = "Save the body to a new private file (600)"},
    {.name = "--include", .short_name = "-i", .accepted_by = cmd_bit(Request),
     .help = "Include sanitized response headers"},
    {.name = "--json", .accepted_by = cmd_bit(Request),
     .help = "Status, headers, and body as JSON"},
    {.name = "--max-time", .value = Value::Number, .placeholder = "SECONDS",
     .accepted_by = cmd_bit(Request), .help = "Total timeout, 1–3600 (default 30)"},
    {.name = "--app", .value = Value::App, .placeholder = "ID_OR_NAME",
     .accepted_by = cmd_bit(Request), .help = "Choose a saved app for this call"},
    {.name = "--session", .value = Value::Session, .placeholder = "NAME",
     .accepted_by = cmd_bit(Request), .help = "Use a named context"},
    {.name = "--base-url", .value = Value::Url, .placeholder = "URL",
     .accepted_by = cmd_bit(Request), .help = "Disambiguate a saved gateway"},
};

// Fields are given in order: name, value, then optional and choices. kName and kNote make their
// text optional, and kLifetime offers every lifetime, "never" included.
constexpr Positional kAppId[] = {{"APP_ID", Value::App}};
constexpr Positional kLifetime[] = {{"LIFETIME", Value::Lifetime, false, kLifetimes}};
constexpr Positional kPublishPath[] = {{"PATH", Value::FileOrFolder}};
constexpr Positional kFolder[] = {{"FOLDER", Value::Folder}};
constexpr Positional kName[] = {{"NAME", Value::Text, true}};
constexpr Positional kNote[] = {{"TEXT", Value::Text, true}};
constexpr Positional kRouteTarget[] = {{"ROUTE", Value::Route}, {"URL", Value::Url}};
constexpr Positional kRouteFolder[] = {{"ROUTE", Value::Route}, {"FOLDER", Value::Folder}};
constexpr Positional kRuleId[] = {{"RULE_ID", Value::Text}};
constexpr Positional kApiPath[] = {{"PATH", Value::ApiPath}};

// Fields are given in order: id, group, word, alias, positionals, help, then a space-separated
// list of hidden aliases.
constexpr CommandInfo kCommands[] = {
    {Top, "", "", "", {}, "A little welcome"},
    {Help, "", "help", "", {}, "Show the general usage text"},
    {Health, "", "health", "", {}, "Check the public API", "healthz healtz"},
    {Catalog, "", "catalog", "", {}, "The platform, in a few words"},
    {AppNew, "app", "new", "", {}, "Create and select an app (30 days)"},
    {AppInfo, "app", "info", "", {}, "Look up this session's app"},
    {AppUse, "app", "use", "", kAppId, "Switch this session's app"},
    {AppUnselect, "app", "unselect", "", {}, "Leave this session with no app selected"},
    {AppExpires, "app", "expires", "", kLifetime,
     "Set its online lifetime from now, or never to remove it"},
    {AppPublish, "app", "publish", "", kPublishPath, "Publish a folder or existing ZIP"},
    {AppList, "app", "list", "", {}, "See locally saved apps"},
    {AppName, "app", "name", "title", kName, "Give this app a local name (title)"},
    {AppNotes, "app", "notes", "", kNote, "Save a local note"},
    {AppServe, "app", "serve", "", kFolder, "Serve a local folder through Origin"},
    {OriginAdd, "origin", "add", "", kRouteTarget, "Add a loopback HTTP route"},
    {OriginServe, "origin", "serve", "", kRouteFolder, "Add a local folder route"},
    {OriginList, "origin", "list", "", {}, "See this app's local routes"},
    {OriginRemove, "origin", "remove", "", kRuleId, "Remove a local route"},
    {OriginRun, "origin", "run", "", {}, "Connect the local router"},
    {Request, "", "request", "", kApiPath, "HTTP with private app authentication"},
    {Tui, "", "tui", "", {}, "Browse apps; edit local titles and notes"},
    {SandboxStatus, "sandbox", "status", "", {}, "See isolation and exposed paths"},
};

// A table of its own with accepted_by left at 0, so the keplux lookups never see these rows. The
// gateway's --data takes a folder and is unrelated to the --data of request.
constexpr OptionInfo kGatewayOptions[] = {
    {.name = "--listen", .value = Value::Address, .placeholder = "ADDR:PORT",
     .help = "loopback address to bind (default 127.0.0.1:8642; port 0 picks one)"},
    {.name = "--data", .value = Value::Folder, .placeholder = "DIR",
     .help = "keep apps, publications and uploads in DIR (default: a temporary directory "
             "removed on exit)"},
    {.name = "--relay-timeout", .value = Value::Number, .placeholder = "SECS",
     .help = "how long a public request waits for an Origin reply (default 30)"},
    {.name = "--enable-faults",
     .help = "accept fault-injection rules at /_keplux-dev/faults (for tests)"},
    {.name = "--help", .short_name = "-h", .help = "show the usage text"},
    {.name = "--version", .help = "show the version"},
};

// The commands are listed by their identifier's order, so a lookup by identifier is an index.
constexpr bool commands_in_order() {
  // Each row's id must equal its index, and the row count must equal SandboxStatus + 1, so that no
  // Cmd lacks a row.
  for (size_t i = 0; i < std::size(kCommands); ++i) {
    if (static_cast<size_t>(kCommands[i].id) != i) return false;
  }
  return std::size(kCommands) == static_cast<size_t>(SandboxStatus) + 1;
}
// Checked at compile time: reordering the rows, or adding a Cmd without its row, stops the build
// instead of making command_info return the wrong row.
static_assert(commands_in_order());

// Splits on single spaces. For "healthz healtz" and the word "healtz", the first piece "healthz"
// fails and is removed with its space; the last piece, taken up to npos, then matches.
bool among_words(std::string_view words, std::string_view word) {
  while (!words.empty()) {
    size_t space = words.find(' ');
    if (words.substr(0, space) == word) return true;
    if (space == std::string_view::npos) break;
    words.remove_prefix(space + 1);
  }
  return false;
}

// The empty check keeps an option with no short form from matching an empty word.
bool spelled(const OptionInfo& option, std::string_view word) {
  return option.name == word || (!option.short_name.empty() && option.short_name == word);
}

}  // namespace

const OptionInfo& sandbox_option() { return kSandbox; }
const OptionInfo& help_option() { return kHelp; }
std::span<const OptionInfo> options() { return kOptions; }
std::span<const CommandInfo> commands() { return kCommands; }
std::span<const OptionInfo> gateway_options() { return kGatewayOptions; }

// Valid only because of the static_assert on the row order.
const CommandInfo& command_info(Cmd id) { return kCommands[static_cast<size_t>(id)]; }

const OptionInfo* find_option(std::string_view word, Cmd id) {
  return find_option_in(word, cmd_bit(id));
}

const OptionInfo* find_option_in(std::string_view word, CmdSet family) {
  // The first matching row wins. With the single command bit that find_option passes, the disjoint
  // rows make it the only match.
  auto it = std::find_if(std::begin(kOptions), std::end(kOptions), [&](const OptionInfo& o) {
    return (o.accepted_by & family) != 0 && spelled(o, word);
  });
  return it == std::end(kOptions) ? nullptr : &*it;
}

const CommandInfo* find_command(std::string_view group, std::string_view word) {
  // An empty word would match Top, whose group and word are both empty, so it is refused here.
  if (word.empty()) return nullptr;
  auto it = std::find_if(std::begin(kCommands), std::end(kCommands), [&](const CommandInfo& c) {
    // The group must match exactly: ("", "new") finds nothing, while ("app", "new") finds AppNew.
    // "title" reaches AppName through its alias.
    return c.group == group &&
           (c.word == word || c.alias == word || among_words(c.hidden_aliases, word));
  });
  return it == std::end(kCommands) ? nullptr : &*it;
}

std::string_view canonical_name(const OptionInfo& option) {
  return option.same_as.empty() ? option.name : option.same_as;
}

// -h and --help are recognised whatever the command; each grammar decides where they are allowed.
bool is_help_word(std::string_view word) { return spelled(kHelp, word); }

}  // namespace keplux::grammar
