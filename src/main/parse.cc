/*
 * Turns the argument words into a Command, checking them against the shared option table.
 * parse_sandbox_option runs first: it strips a leading sandbox-mode word, falling back to an
 * environment value. parse_command then routes by the first word to the app, origin, sandbox, tui,
 * request, catalog or health parsing. The app-family parsers read their positionals by hand and
 * pass the trailing words to parse_app_options. That walk looks up each option for the sub-command
 * and turns a refused one into the table's refusal text. Each failure carries the exact message
 * shown to the user.
 */
#include "main/parse.h"

#include <algorithm>
#include <array>
#include <set>

#include "app/lifetime_text.h"
#include "grammar/option_table.h"
#include "platform/utf8.h"
#include "request/request_args.h"

namespace keplux {
namespace {

// These texts are compared word for word by the option table test, which keeps its own copies.
constexpr std::string_view kUnknownCommand =
    "That command isn't here yet. Try keplux --help\n"
    "Example: keplux app new --session dinner";
constexpr std::string_view kUnknownAppCommand =
    "Try keplux --help for available app commands\n"
    "Example: keplux app publish ./public --session dinner";
constexpr std::string_view kOptionUnavailable = "That option isn't available. Try keplux --help";
constexpr std::string_view kOptionRepeated = "That option was specified more than once";
constexpr std::string_view kOptionNeedsValue = "That option needs a value";
constexpr std::string_view kOptionInvalidHere =
    "That option isn't valid here. Lifetimes use positive hours, days, or months (6h, 7d, 3mo)";
constexpr std::string_view kUnselectBaseUrl =
    "Unselect clears a session, not a gateway. Example: keplux app unselect --session dinner";
constexpr std::string_view kChooseApp = "Choose an app: keplux app use APP_ID";
constexpr std::string_view kChoosePath = "Choose a public folder or ZIP: keplux app publish ./public";
constexpr std::string_view kExpiresMissing =
    "Use keplux app expires 7d (hours/days/months), or keplux app expires never";
constexpr std::string_view kExpiresInvalid =
    "Use a positive duration (6h, 7d, 3mo), or never to remove scheduled expiration";
constexpr std::string_view kOriginAction =
    "Use origin add, serve, list, remove, or run; see keplux --help";
constexpr std::string_view kOriginPositionals =
    "That Origin command needs its path/target or rule ID; see keplux --help";
constexpr std::string_view kTuiUsage = "Use keplux tui in a terminal, or app list --json for scripts";
constexpr std::string_view kCatalogUsage = "Try keplux catalog or keplux catalog --json";

using Args = std::vector<std::string>;
using grammar::Cmd;
using grammar::Value;

bool is_help(std::string_view arg) { return grammar::is_help_word(arg); }
// An empty word counts as plain, so it can serve as a value or a positional.
bool is_plain(std::string_view arg) { return arg.empty() || arg[0] != '-'; }

bool is_sandbox_option(std::string_view arg) {
  std::string_view name = grammar::sandbox_option().name;
  // Matches the option name alone or followed by '='. A longer word that merely starts with the
  // name is not taken.
  return arg == name || (arg.starts_with(name) && arg.substr(name.size()).starts_with('='));
}

// Maps the table's refusal kind to its message, with Unavailable falling through to the general
// text.
std::string refusal_text(grammar::Refusal refusal) {
  switch (refusal) {
    case grammar::Refusal::LifetimeRule: return std::string(kOptionInvalidHere);
    case grammar::Refusal::UnselectGateway: return std::string(kUnselectBaseUrl);
    case grammar::Refusal::Unavailable: break;
  }
  return std::string(kOptionUnavailable);
}

// What the option walk collects: the shared app options plus the chunks flag. help set means the
// walk stopped at a help word.
struct ParsedOptions {
  AppOptions options;
  bool chunks = false;
  bool help = false;
};

// Walks the option words that follow a command's positionals, left to right. Which words
// `command` takes, and how the others are refused, comes from the option table.
Result<ParsedOptions> parse_app_options(Cmd command, const Args& args, size_t start) {
  ParsedOptions out;
  std::set<std::string_view> seen;
  for (size_t i = start; i < args.size(); ++i) {
    std::string_view word = args[i];
    // The repeat check runs before the help check, so --json --json fails as repeated, and so does
    // a doubled help word. Values skipped through ++i are never inserted.
    if (!seen.insert(word).second) return fail(std::string(kOptionRepeated));
    // A help word ends the walk at once, and the words after it are not checked.
    if (is_help(word)) {
      out.help = true;
      return out;
    }
    const grammar::OptionInfo* option = grammar::find_option(word, command);
    if (option == nullptr) {
      // An option this command refuses but the app family knows carries its own refusal kind, such
      // as the lifetime or unselect message. An unknown word gets the general one.
      const grammar::OptionInfo* known = grammar::find_option_in(word, grammar::kAppFamily);
      return fail(refusal_text(known ? known->refusal : grammar::Refusal::Unavailable));
    }
    // Flags set their field by name. A flag the table allows but this walk doesn't name is
    // accepted and has no effect.
    if (option->value == Value::None) {
      if (option->name == "--json") out.options.json = true;
      if (option->name == "--chunks") out.chunks = true;
      continue;
    }
    // The value must exist and must not start with '-'. For example, --session --json fails here
    // instead of taking --json as the session name.
    if (i + 1 >= args.size() || !is_plain(args[i + 1])) {
      return fail(std::string(kOptionNeedsValue));
    }
    const std::string& value = args[++i];
    switch (option->value) {
      case Value::App:
        out.options.app = value;
        break;
      case Value::Session:
        if (!is_session_name(value)) return fail(std::string(kSessionNameMessage));
        out.options.session = value;
        break;
      case Value::Url: {
        auto base = parse_base_url(value);
        if (!base) return fail(base.error());
        out.options.base_url = std::move(*base);
        break;
      }
      case Value::Lifetime:
        // Lifetimes use the same check as app expires, so 7d passes.
        if (!valid_lifetime_text(value)) return fail(std::string(kOptionInvalidHere));
        out.options.expires_in = value;
        break;
      default:
        // A value kind the table gives an app option but this walk does not know yet.
        return fail(std::string(kOptionUnavailable));
    }
  }
  return out;
}

Result<Command> parse_app(const Args& args) {
  // Bare app, or help as the sub-command, shows the general help.
  if (args.size() == 1) return command::Help{};
  std::string_view word = args[1];
  if (is_help(word)) return command::Help{};
  const grammar::CommandInfo* info = grammar::find_command("app", word);
  if (info == nullptr) return fail(std::string(kUnknownAppCommand));
  Cmd sub = info->id;

  // The positional, checked directly after the sub-command.
  size_t next = 2;
  bool has_next = args.size() > next;
  std::optional<std::string> positional;
  std::optional<std::string> lifetime;
  // Positionals come before options. use, publish and serve need one plain word, expires needs a
  // lifetime or never, and name and notes take an optional plain text.
  switch (sub) {
    case Cmd::AppUse:
    case Cmd::AppPublish:
    case Cmd::AppServe: {
      // A help word in place of the positional shows help instead of the missing-positional
      // message.
      if (has_next && is_help(args[next])) return command::Help{};
      if (!has_next || !is_plain(args[next])) {
        return fail(std::string(sub == Cmd::AppUse ? kChooseApp : kChoosePath));
      }
      positional = args[next++];
      break;
    }
    case Cmd::AppExpires: {
      if (!has_next) return fail(std::string(kExpiresMissing));
      if (is_help(args[next])) return command::Help{};
      if (args[next] != "never" && !valid_lifetime_text(args[next])) {
        return fail(std::string(kExpiresInvalid));
      }
      // never is accepted but leaves lifetime empty, so an empty lifetime stands for never. 7d is
      // kept as its text.
      if (args[next] != "never") lifetime = args[next];
      ++next;
      break;
    }
    case Cmd::AppName:
    case Cmd::AppNotes:
      // Without a plain word the label text stays empty, as in app name --session dinner.
      if (has_next && is_plain(args[next])) positional = args[next++];
      break;
    default:
      break;
  }

  // Options start after any consumed positional, so next is 2 or 3 here.
  auto parsed = parse_app_options(sub, args, next);
  if (!parsed) return fail(parsed.error());
  if (parsed->help) return command::Help{};
  AppOptions options = std::move(parsed->options);

  switch (sub) {
    case Cmd::AppNew: return command::AppNew{std::move(options)};
    case Cmd::AppInfo: return command::AppInfo{std::move(options)};
    case Cmd::AppUse:
      // The positional is written over options.app, so it wins over any app the options set.
      options.app = std::move(positional);
      return command::AppUse{std::move(options)};
    case Cmd::AppUnselect: return command::AppUnselect{std::move(options)};
    case Cmd::AppExpires: return command::AppExpires{std::move(options), std::move(lifetime)};
    case Cmd::AppPublish:
      // positional is always set for AppPublish, because the switch above failed without one.
      return command::AppPublish{std::move(options), std::move(*positional), parsed->chunks};
    case Cmd::AppList: return command::AppList{std::move(options)};
    case Cmd::AppName:
      return command::AppLabel{std::move(options), LabelField::Name, std::move(positional)};
    case Cmd::AppNotes:
      return command::AppLabel{std::move(options), LabelField::Notes, std::move(positional)};
    case Cmd::AppServe:
      // app serve becomes an Origin command, so it shares the origin launch plan and handler.
      return command::Origin{origin_action::AppServe{std::move(*positional)}, std::move(options)};
    default:
      break;
  }
  // Reached only for a sub-command the table knows but that has no case above.
  return fail(std::string(kUnknownAppCommand));
}

Result<Command> parse_origin(const Args& args) {
  if (args.size() == 1) return command::Help{};
  // A help word anywhere after origin shows help, even when other words are invalid.
  if (std::any_of(args.begin() + 1, args.end(), [](auto& a) { return is_help(a); })) {
    return command::Help{};
  }
  std::string_view action = args[1];
  const grammar::CommandInfo* info = grammar::find_command("origin", action);
  if (info == nullptr) return fail(std::string(kOriginAction));
  size_t wanted = info->positionals.size();
  // The table's positional count decides how many plain words must follow the action. For example,
  // add reads args[2] and args[3], so it needs at least four words.
  if (args.size() < 2 + wanted) return fail(std::string(kOriginPositionals));
  for (size_t k = 0; k < wanted; ++k) {
    if (!is_plain(args[2 + k])) return fail(std::string(kOriginPositionals));
  }
  auto parsed = parse_app_options(info->id, args, 2 + wanted);
  if (!parsed) return fail(parsed.error());
  if (parsed->help) return command::Help{};

  OriginAction what;
  switch (info->id) {
    case Cmd::OriginAdd: what = origin_action::Add{args[2], args[3]}; break;
    case Cmd::OriginServe: what = origin_action::Serve{args[2], args[3]}; break;
    case Cmd::OriginRemove: what = origin_action::Remove{args[2]}; break;
    case Cmd::OriginList: what = origin_action::List{}; break;
    // Run, and any table action without its own case, takes no positionals.
    default: what = origin_action::Run{}; break;
  }
  return command::Origin{std::move(what), std::move(parsed->options)};
}

Result<Command> parse_tui(const Args& args) {
  // tui reads its options as `app info` does and then refuses --json and --help with its own
  // message, so a bad word among them still gets the ordinary option message first.
  auto parsed = parse_app_options(Cmd::AppInfo, args, 1);
  if (!parsed) return fail(parsed.error());
  if (parsed->help || parsed->options.json) return fail(std::string(kTuiUsage));
  return command::Tui{std::move(parsed->options)};
}

Result<Command> parse_health(const Args& args) {
  std::optional<BaseUrl> base;
  bool json = false;
  // Health walks its own options, so a repeat or a misplaced help word gets the plain unavailable
  // message instead of the app-family messages.
  for (size_t i = 1; i < args.size(); ++i) {
    std::string_view word = args[i];
    if (is_help(word)) {
      // Help is accepted only as the single word after health.
      if (args.size() == 2) return command::Help{};
      return fail(std::string(kOptionUnavailable));
    }
    const grammar::OptionInfo* option = grammar::find_option(word, Cmd::Health);
    if (option == nullptr) return fail(std::string(kOptionUnavailable));
    if (option->value == Value::None) {  // --json
      if (json) return fail(std::string(kOptionUnavailable));
      json = true;
    } else {  // --base-url
      if (base) return fail(std::string(kOptionUnavailable));
      // --base-url as the last word gets its own message.
      if (i + 1 >= args.size()) return fail("--base-url needs a URL");
      auto parsed = parse_base_url(args[++i]);
      if (!parsed) return fail(parsed.error());
      base = std::move(*parsed);
    }
  }
  // Without --base-url the default base URL is checked.
  return command::Health{base ? std::move(*base) : default_base_url(), json};
}

}  // namespace

// Reads the sandbox mode from the first word only. Bare --sandbox means required and
// --sandbox=MODE names the mode. Otherwise the environment value is used when it is valid UTF-8.
// With neither, mode keeps SandboxOption's default.
Result<SandboxOption> parse_sandbox_option(std::vector<std::string> args,
                                           const char* environment_mode) {
  constexpr std::string_view kBadMode = "Sandbox mode is auto, required, or off";
  SandboxOption out;
  if (!args.empty() && is_sandbox_option(args[0])) {
    std::string_view word = args[0];
    if (word == "--sandbox") {
      out.mode = SandboxMode::Required;
    } else {
      auto mode = sandbox_mode_from_text(word.substr(std::string_view("--sandbox=").size()));
      if (!mode) return fail(std::string(kBadMode));
      out.mode = *mode;
    }
    // A second sandbox word straight after the first is refused instead of being passed on to the
    // command parser.
    if (args.size() > 1 && is_sandbox_option(args[1])) {
      return fail("Choose sandbox mode only once, before the command");
    }
    // The mode word is removed, so rest is the command line a sandboxed re-run receives.
    args.erase(args.begin());
  } else if (environment_mode != nullptr && is_valid_utf8(environment_mode)) {
    auto mode = sandbox_mode_from_text(environment_mode);
    if (!mode) return fail(std::string(kBadMode));
    out.mode = *mode;
  }
  out.rest = std::move(args);
  return out;
}

Result<Command> parse_command(const Args& args) {
  // No words at all give the welcome text.
  if (args.empty()) return command::Welcome{};
  std::string_view first = args[0];
  bool alone = args.size() == 1;

  if (alone && is_help(first)) return command::Help{};
  // A lone word that the table accepts as a top-level option yields Version.
  if (alone && grammar::find_option(first, Cmd::Top) != nullptr) return command::Version{};
  if (first == "app") return parse_app(args);
  if (first == "origin") return parse_origin(args);
  // sandbox takes exactly one sub-command word and at most one option the table gives it, which
  // sets the true flag. Anything else gets the unknown-command message.
  if (first == "sandbox") {
    const grammar::CommandInfo* info =
        args.size() > 1 ? grammar::find_command("sandbox", args[1]) : nullptr;
    if (info != nullptr && args.size() == 2) return command::SandboxStatus{false};
    if (info != nullptr && args.size() == 3 && grammar::find_option(args[2], info->id)) {
      return command::SandboxStatus{true};
    }
    return fail(std::string(kUnknownCommand));
  }

  // Single-word commands are looked up with an empty group.
  const grammar::CommandInfo* info = grammar::find_command("", first);
  if (info == nullptr) return fail(std::string(kUnknownCommand));
  switch (info->id) {
    case Cmd::Help:
      // The help command word followed by more words falls through to the unknown-command message.
      if (alone) return command::Help{};
      break;
    case Cmd::Tui:
      if (args.size() == 2 && is_help(args[1])) return command::TuiHelp{};
      return parse_tui(args);
    case Cmd::Request: {
      if (args.size() == 2 && is_help(args[1])) return command::RequestHelp{};
      // Request options are parsed by their own module from the words after request.
      auto options = parse_request_args(std::span<const std::string>(args).subspan(1));
      if (!options) return fail(options.error());
      return command::Request{std::move(*options)};
    }
    case Cmd::Catalog:
      if (alone) return command::Catalog{false};
      // catalog accepts only its own table option as a second word. Any other line gets the
      // catalog usage message, except help alone.
      if (args.size() == 2 && grammar::find_option(args[1], Cmd::Catalog)) {
        return command::Catalog{true};
      }
      if (args.size() == 2 && is_help(args[1])) return command::Help{};
      return fail(std::string(kCatalogUsage));
    case Cmd::Health:
      return parse_health(args);
    default:
      break;
  }
  return fail(std::string(kUnknownCommand));
}

}  // namespace keplux
