// The one description of the command line: every command, every option, what value each
// option takes, which commands accept it, and the line that explains it. The parsers of
// `keplux` (main and `request`) look options up here, and the completion scripts and manual
// pages are generated from it at build time, so an option added here reaches all of them.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace keplux::grammar {

// Every command that accepts options. `Top` is the program with no command word
// (`keplux --version`); the `app`, `origin` and `sandbox` words only group the ones below them.
enum class Cmd : std::uint8_t {
  Top,
  Help,
  Health,
  Catalog,
  AppNew,
  AppInfo,
  AppUse,
  AppUnselect,
  AppExpires,
  AppPublish,
  AppList,
  AppName,
  AppNotes,
  AppServe,
  OriginAdd,
  OriginServe,
  OriginList,
  OriginRemove,
  OriginRun,
  Request,
  Tui,
  SandboxStatus,
};

using CmdSet = std::uint64_t;

constexpr CmdSet cmd_bit(Cmd c) { return CmdSet{1} << static_cast<unsigned>(c); }

template <typename... Cs>
constexpr CmdSet cmds(Cs... cs) {
  return (cmd_bit(cs) | ...);
}

inline constexpr CmdSet kAppCommands =
    cmds(Cmd::AppNew, Cmd::AppInfo, Cmd::AppUse, Cmd::AppUnselect, Cmd::AppExpires,
         Cmd::AppPublish, Cmd::AppList, Cmd::AppName, Cmd::AppNotes, Cmd::AppServe);
inline constexpr CmdSet kOriginCommands = cmds(Cmd::OriginAdd, Cmd::OriginServe, Cmd::OriginList,
                                              Cmd::OriginRemove, Cmd::OriginRun);
// The commands whose options follow the `app` option rules (origin and tui read theirs as
// `app info` does).
inline constexpr CmdSet kAppFamily = kAppCommands | kOriginCommands | cmd_bit(Cmd::Tui);
inline constexpr CmdSet kEveryCommand = (cmd_bit(Cmd::SandboxStatus) << 1) - 1;

// What an option's value (or a positional) is. Completion scripts use it to offer files,
// folders or the fixed choices; the parsers use it to know whether a value follows.
enum class Value : std::uint8_t {
  None,      // a flag
  Text,      // free text
  Choice,    // one of `choices`
  File,      // a file name
  Folder,    // a folder name
  FileOrFolder,
  Number,    // whole seconds
  Url,       // an http(s) URL
  Session,   // a session name
  Lifetime,  // 6h, 7d, 3mo
  App,       // a saved app's ID or local name
  Method,    // an HTTP method; `choices` lists the common ones
  Header,    // 'Name: value'
  ApiPath,   // /api/...
  Route,     // a route path such as /tools
  Address,   // HOST:PORT
};

// How the `app` family refuses a known option given to a command that does not take it.
enum class Refusal : std::uint8_t {
  Unavailable,       // the option is not offered here at all
  LifetimeRule,      // --app and --expires-in: "isn't valid here", with the lifetime reminder
  UnselectGateway,   // --base-url on `app unselect`
};

struct OptionInfo {
  std::string_view name = {};        // the long form, "--json"
  std::string_view short_name = {};  // "-X", or empty
  std::string_view same_as = {};     // another spelling of this option ("--data"), or empty
  Value value = Value::None;
  std::string_view placeholder = {};  // "URL", shown in help and manual pages
  std::span<const std::string_view> choices = {};
  CmdSet accepted_by = 0;
  Refusal refusal = Refusal::Unavailable;
  bool repeatable = false;  // may be given more than once (--header); others only once
  std::string_view help = {};
};

struct Positional {
  std::string_view name;  // "APP_ID"
  Value value;
  bool optional = false;
  std::span<const std::string_view> choices = {};
};

struct CommandInfo {
  Cmd id;
  std::string_view group;  // "app", "origin", "sandbox", or empty for a top-level word
  std::string_view word;   // "new"
  std::string_view alias;  // another word for the same command ("title"), or empty
  std::span<const Positional> positionals;
  std::string_view help;
  std::string_view hidden_aliases = {};  // accepted, not offered: misspellings kept working
};

// The global option, read only as the first argument.
const OptionInfo& sandbox_option();

// -h, --help: every command takes it, but each grammar decides where (`request` and `tui`
// only when it is the one argument), so it is kept out of the per-command rows.
const OptionInfo& help_option();

// Every option of `keplux` except the global one; an option spelled the same for several
// commands has one row per meaning (`--json` of `app` differs from `--json` of `request`).
std::span<const OptionInfo> options();

// Every command of `keplux`, in the order of the usage text.
std::span<const CommandInfo> commands();

// The options of keplux-dev-gateway, which has no commands.
std::span<const OptionInfo> gateway_options();

const CommandInfo& command_info(Cmd id);

// The row for `word` (long or short spelling) that command `id` accepts, or null.
const OptionInfo* find_option(std::string_view word, Cmd id);

// The first row for `word` that any command of `family` accepts, or null; used to tell a known
// option given to the wrong command from an unknown word.
const OptionInfo* find_option_in(std::string_view word, CmdSet family);

// The command of `group` named `word` (its word or alias), or null.
const CommandInfo* find_command(std::string_view group, std::string_view word);

// The spelling the option is recorded under: `same_as` when set, else `name`.
std::string_view canonical_name(const OptionInfo& option);

bool is_help_word(std::string_view word);

}  // namespace keplux::grammar
