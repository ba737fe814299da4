#include "main/parse.h"

#include <algorithm>
#include <array>
#include <set>

#include "app/lifetime_text.h"
#include "platform/utf8.h"
#include "request/request_args.h"

namespace keplux {
namespace {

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

bool is_help(std::string_view arg) { return arg == "-h" || arg == "--help"; }
bool is_plain(std::string_view arg) { return arg.empty() || arg[0] != '-'; }

bool is_sandbox_option(std::string_view arg) {
  return arg == "--sandbox" || arg.starts_with("--sandbox=");
}

// The sub-commands of `app`, and which of them each value option is allowed with.
enum class Sub { New, Info, Use, Unselect, Expires, Publish, List, Name, Notes, Serve };

std::optional<Sub> app_sub_command(std::string_view word) {
  static constexpr std::pair<std::string_view, Sub> kSubs[] = {
      {"new", Sub::New},         {"info", Sub::Info},   {"use", Sub::Use},
      {"unselect", Sub::Unselect}, {"expires", Sub::Expires}, {"publish", Sub::Publish},
      {"list", Sub::List},       {"name", Sub::Name},   {"title", Sub::Name},
      {"notes", Sub::Notes},     {"serve", Sub::Serve}};
  for (auto& [name, sub] : kSubs) {
    if (name == word) return sub;
  }
  return std::nullopt;
}

bool allows_app_option(Sub sub) {
  switch (sub) {
    case Sub::Info: case Sub::Expires: case Sub::Publish: case Sub::Name: case Sub::Notes:
    case Sub::Serve:
      return true;
    default:
      return false;
  }
}

struct ParsedOptions {
  AppOptions options;
  bool chunks = false;
  bool help = false;
};

// Walks the option words that follow a sub-command's positional, left to right.
Result<ParsedOptions> parse_app_options(Sub sub, const Args& args, size_t start) {
  ParsedOptions out;
  std::set<std::string_view> seen;
  for (size_t i = start; i < args.size(); ++i) {
    std::string_view word = args[i];
    if (!seen.insert(word).second) return fail(std::string(kOptionRepeated));
    if (is_help(word)) {
      out.help = true;
      return out;
    }
    if (word == "--json") {
      out.options.json = true;
      continue;
    }
    if (word == "--chunks") {
      if (sub != Sub::Publish) return fail(std::string(kOptionUnavailable));
      out.chunks = true;
      continue;
    }
    bool takes_value = word == "--app" || word == "--session" || word == "--base-url" ||
                       word == "--expires-in";
    if (!takes_value) return fail(std::string(kOptionUnavailable));

    if (word == "--app" && !allows_app_option(sub)) return fail(std::string(kOptionInvalidHere));
    if (word == "--expires-in" && sub != Sub::New) return fail(std::string(kOptionInvalidHere));
    if (word == "--base-url" && sub == Sub::Unselect) return fail(std::string(kUnselectBaseUrl));
    if (i + 1 >= args.size() || !is_plain(args[i + 1])) {
      return fail(std::string(kOptionNeedsValue));
    }
    const std::string& value = args[++i];
    if (word == "--app") {
      out.options.app = value;
    } else if (word == "--session") {
      if (!is_session_name(value)) return fail(std::string(kSessionNameMessage));
      out.options.session = value;
    } else if (word == "--base-url") {
      auto base = parse_base_url(value);
      if (!base) return fail(base.error());
      out.options.base_url = std::move(*base);
    } else {  // --expires-in
      if (!valid_lifetime_text(value)) return fail(std::string(kOptionInvalidHere));
      out.options.expires_in = value;
    }
  }
  return out;
}

Result<Command> parse_app(const Args& args) {
  if (args.size() == 1) return command::Help{};
  std::string_view word = args[1];
  if (is_help(word)) return command::Help{};
  auto sub = app_sub_command(word);
  if (!sub) return fail(std::string(kUnknownAppCommand));

  // The positional, checked directly after the sub-command.
  size_t next = 2;
  bool has_next = args.size() > next;
  std::optional<std::string> positional;
  std::optional<std::string> lifetime;
  switch (*sub) {
    case Sub::Use:
    case Sub::Publish:
    case Sub::Serve: {
      if (has_next && is_help(args[next])) return command::Help{};
      if (!has_next || !is_plain(args[next])) {
        return fail(std::string(*sub == Sub::Use ? kChooseApp : kChoosePath));
      }
      positional = args[next++];
      break;
    }
    case Sub::Expires: {
      if (!has_next) return fail(std::string(kExpiresMissing));
      if (is_help(args[next])) return command::Help{};
      if (args[next] != "never" && !valid_lifetime_text(args[next])) {
        return fail(std::string(kExpiresInvalid));
      }
      if (args[next] != "never") lifetime = args[next];
      ++next;
      break;
    }
    case Sub::Name:
    case Sub::Notes:
      if (has_next && is_plain(args[next])) positional = args[next++];
      break;
    default:
      break;
  }

  auto parsed = parse_app_options(*sub, args, next);
  if (!parsed) return fail(parsed.error());
  if (parsed->help) return command::Help{};
  AppOptions options = std::move(parsed->options);

  switch (*sub) {
    case Sub::New: return command::AppNew{std::move(options)};
    case Sub::Info: return command::AppInfo{std::move(options)};
    case Sub::Use:
      options.app = std::move(positional);
      return command::AppUse{std::move(options)};
    case Sub::Unselect: return command::AppUnselect{std::move(options)};
    case Sub::Expires: return command::AppExpires{std::move(options), std::move(lifetime)};
    case Sub::Publish:
      return command::AppPublish{std::move(options), std::move(*positional), parsed->chunks};
    case Sub::List: return command::AppList{std::move(options)};
    case Sub::Name:
      return command::AppLabel{std::move(options), LabelField::Name, std::move(positional)};
    case Sub::Notes:
      return command::AppLabel{std::move(options), LabelField::Notes, std::move(positional)};
    case Sub::Serve:
      return command::Origin{origin_action::AppServe{std::move(*positional)}, std::move(options)};
  }
  return fail(std::string(kUnknownAppCommand));
}

Result<Command> parse_origin(const Args& args) {
  if (args.size() == 1) return command::Help{};
  if (std::any_of(args.begin() + 1, args.end(), [](auto& a) { return is_help(a); })) {
    return command::Help{};
  }
  std::string_view action = args[1];
  size_t wanted;
  if (action == "add" || action == "serve") {
    wanted = 2;
  } else if (action == "remove") {
    wanted = 1;
  } else if (action == "list" || action == "run") {
    wanted = 0;
  } else {
    return fail(std::string(kOriginAction));
  }
  if (args.size() < 2 + wanted) return fail(std::string(kOriginPositionals));
  for (size_t k = 0; k < wanted; ++k) {
    if (!is_plain(args[2 + k])) return fail(std::string(kOriginPositionals));
  }
  auto parsed = parse_app_options(Sub::Info, args, 2 + wanted);
  if (!parsed) return fail(parsed.error());
  if (parsed->help) return command::Help{};

  OriginAction what;
  if (action == "add") {
    what = origin_action::Add{args[2], args[3]};
  } else if (action == "serve") {
    what = origin_action::Serve{args[2], args[3]};
  } else if (action == "remove") {
    what = origin_action::Remove{args[2]};
  } else if (action == "list") {
    what = origin_action::List{};
  } else {
    what = origin_action::Run{};
  }
  return command::Origin{std::move(what), std::move(parsed->options)};
}

Result<Command> parse_tui(const Args& args) {
  auto parsed = parse_app_options(Sub::Info, args, 1);
  if (!parsed) return fail(parsed.error());
  if (parsed->help || parsed->options.json) return fail(std::string(kTuiUsage));
  return command::Tui{std::move(parsed->options)};
}

Result<Command> parse_health(const Args& args) {
  std::optional<BaseUrl> base;
  bool json = false;
  for (size_t i = 1; i < args.size(); ++i) {
    std::string_view word = args[i];
    if (is_help(word)) {
      if (args.size() == 2) return command::Help{};
      return fail(std::string(kOptionUnavailable));
    }
    if (word == "--json") {
      if (json) return fail(std::string(kOptionUnavailable));
      json = true;
    } else if (word == "--base-url") {
      if (base) return fail(std::string(kOptionUnavailable));
      if (i + 1 >= args.size()) return fail("--base-url needs a URL");
      auto parsed = parse_base_url(args[++i]);
      if (!parsed) return fail(parsed.error());
      base = std::move(*parsed);
    } else {
      return fail(std::string(kOptionUnavailable));
    }
  }
  return command::Health{base ? std::move(*base) : default_base_url(), json};
}

}  // namespace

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
    if (args.size() > 1 && is_sandbox_option(args[1])) {
      return fail("Choose sandbox mode only once, before the command");
    }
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
  if (args.empty()) return command::Welcome{};
  std::string_view first = args[0];
  bool alone = args.size() == 1;

  if (alone && (first == "-h" || first == "help" || first == "--help")) return command::Help{};
  if (alone && (first == "-V" || first == "--version")) return command::Version{};
  if (first == "app") return parse_app(args);
  if (first == "origin") return parse_origin(args);
  if (first == "tui") {
    if (args.size() == 2 && is_help(args[1])) return command::TuiHelp{};
    return parse_tui(args);
  }
  if (first == "request") {
    if (args.size() == 2 && is_help(args[1])) return command::RequestHelp{};
    auto options = parse_request_args(std::span<const std::string>(args).subspan(1));
    if (!options) return fail(options.error());
    return command::Request{std::move(*options)};
  }
  if (first == "catalog") {
    if (alone) return command::Catalog{false};
    if (args.size() == 2 && args[1] == "--json") return command::Catalog{true};
    if (args.size() == 2 && is_help(args[1])) return command::Help{};
    return fail(std::string(kCatalogUsage));
  }
  if (first == "health" || first == "healthz" || first == "healtz") return parse_health(args);
  if (first == "sandbox") {
    if (args.size() == 2 && args[1] == "status") return command::SandboxStatus{false};
    if (args.size() == 3 && args[1] == "status" && args[2] == "--json") {
      return command::SandboxStatus{true};
    }
  }
  return fail(std::string(kUnknownCommand));
}

}  // namespace keplux
