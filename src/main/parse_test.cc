/*
 * Checks the command-line grammar by table. Each case is an argument line and the text expected
 * from parsing it. split breaks the line into words, parse_command parses them, and describe
 * renders the resulting Command as its alternative's name plus the options that differ from their
 * defaults. A failure renders as "error: " followed by the message. The sandbox-option test
 * renders the mode and the remaining arguments the same way, and the lifetime test calls
 * valid_lifetime_text directly. Every comparison is on strings, so changing a message or
 * describe's format means changing every expected text that contains it.
 */
#include "main/parse.h"

#include "app/lifetime_text.h"

#include <gtest/gtest.h>

#include <sstream>

namespace keplux {
namespace {

// Stream extraction splits on any run of whitespace, so an empty or all-space line gives an empty
// vector. There is no quoting, so a case can't pass an empty argument or one that contains a
// space.
std::vector<std::string> split(std::string_view line) {
  std::vector<std::string> out;
  std::istringstream in{std::string(line)};
  for (std::string word; in >> word;) out.push_back(word);
  return out;
}

// A compact description of a command, enough to tell parses apart in a table.
std::string describe(const Command& command) {
  // The list is indexed by command.index(), so it needs exactly one name per Command alternative,
  // in the variant's declaration order.
  static const char* kNames[] = {"Request", "Welcome", "Help", "Version", "Catalog", "Health",
                                 "AppNew", "AppInfo", "AppUse", "AppUnselect", "AppExpires",
                                 "AppPublish", "AppList", "AppLabel", "Origin", "RequestHelp",
                                 "Tui", "TuiHelp", "SandboxStatus"};
  std::string out = kNames[command.index()];
  // Shared options are appended in a fixed order: app, session, base URL, expires_in when it isn't
  // the default 30d, then json. For example, "tui --session p --app a" renders as "Tui app=a
  // session=p" whatever order the arguments came in.
  auto options = [&](const AppOptions& o) {
    if (o.app) out += " app=" + *o.app;
    if (o.session) out += " session=" + *o.session;
    if (o.base_url) out += " base=" + o.base_url->text;
    if (o.expires_in != "30d") out += " expires_in=" + o.expires_in;
    if (o.json) out += " json";
  };
  std::visit(
      [&](const auto& c) {
        using T = std::decay_t<decltype(c)>;
        // The requires-expression matches every alternative whose options member has expires_in,
        // that is, those holding AppOptions. Their options are printed before the per-type fields,
        // which is why AppExpires renders as "json lifetime=...".
        if constexpr (requires { c.options.expires_in; }) options(c.options);
        // Catalog and SandboxStatus carry their own json flag instead of AppOptions.
        if constexpr (std::is_same_v<T, command::Catalog> ||
                      std::is_same_v<T, command::SandboxStatus>) {
          if (c.json) out += " json";
        }
        if constexpr (std::is_same_v<T, command::Health>) {
          out += " " + c.base_url.text;
          if (c.json) out += " json";
        }
        if constexpr (std::is_same_v<T, command::AppExpires>) {
          // An empty lifetime is printed as never; "app expires never" parses to that empty value.
          out += " lifetime=" + c.lifetime.value_or("never");
        }
        if constexpr (std::is_same_v<T, command::AppPublish>) {
          out += " path=" + c.path + (c.chunks ? " chunks" : "");
        }
        if constexpr (std::is_same_v<T, command::AppLabel>) {
          // LabelField tells the two label commands apart. Both "name" and "title" parse to Name,
          // as the cases show.
          out += c.field == LabelField::Name ? " name" : " notes";
          if (c.text) out += " text=" + *c.text;
        }
        if constexpr (std::is_same_v<T, command::Origin>) {
          // Origin holds a second variant for its action, and each action prints its verb and the
          // route, target, folder or rule ID it carries. "app serve" also parses to Origin, with
          // the AppServe action.
          std::visit(
              [&](const auto& a) {
                using A = std::decay_t<decltype(a)>;
                if constexpr (std::is_same_v<A, origin_action::Add>) out += " add " + a.route + " " + a.target;
                if constexpr (std::is_same_v<A, origin_action::Serve>) out += " serve " + a.route + " " + a.folder;
                if constexpr (std::is_same_v<A, origin_action::List>) out += " list";
                if constexpr (std::is_same_v<A, origin_action::Remove>) out += " remove " + a.rule_id;
                if constexpr (std::is_same_v<A, origin_action::Run>) out += " run";
                if constexpr (std::is_same_v<A, origin_action::AppServe>) out += " app-serve " + a.folder;
              },
              c.action);
        }
      },
      command);
  return out;
}

// One string carries either the description or the error, so a single table column covers both
// outcomes.
std::string parse(std::string_view line) {
  auto command = parse_command(split(line));
  return command ? describe(*command) : "error: " + command.error();
}

// These messages are shared by several cases, and each already includes the "error: " prefix that
// parse adds.
constexpr const char* kUnknown =
    "error: That command isn't here yet. Try keplux --help\nExample: keplux app new --session dinner";
constexpr const char* kUnavailable = "error: That option isn't available. Try keplux --help";
constexpr const char* kInvalidHere =
    "error: That option isn't valid here. Lifetimes use positive hours, days, or months (6h, 7d, "
    "3mo)";
constexpr const char* kNeedsValue = "error: That option needs a value";
constexpr const char* kRepeated = "error: That option was specified more than once";
constexpr const char* kTui = "error: Use keplux tui in a terminal, or app list --json for scripts";
constexpr const char* kOriginNeeds =
    "error: That Origin command needs its path/target or rule ID; see keplux --help";
constexpr const char* kBareOrigin =
    "error: The base URL must be an HTTP(S) origin without credentials, a path, query, or fragment";

// Each line is what follows the program name, and the empty line means no arguments at all. The
// cases fix several rules. A help flag directly after the command word gives Help, but after other
// options it is refused. Values are never split at '='. A repeated option is refused. healthz and
// healtz are accepted for health. Command words are lowercase only. "--sandbox=off" is unknown
// here because the global option is removed before parse_command runs.
TEST(ParseCommand, Grammar) {
  struct Case {
    const char* line;
    const char* want;
  } cases[] = {
      // top level
      {"", "Welcome"},
      {"--help", "Help"},
      {"-h", "Help"},
      {"help", "Help"},
      {"--help extra", kUnknown},
      {"help me", kUnknown},
      {"-V", "Version"},
      {"--version", "Version"},
      {"--version x", kUnknown},
      {"APP new", kUnknown},
      {"--sandbox=off", kUnknown},
      {"catalog", "Catalog"},
      {"catalog --json", "Catalog json"},
      {"catalog --help", "Help"},
      {"catalog -h", "Help"},
      {"catalog --json --json", "error: Try keplux catalog or keplux catalog --json"},
      {"catalog extra", "error: Try keplux catalog or keplux catalog --json"},
      {"sandbox status", "SandboxStatus"},
      {"sandbox status --json", "SandboxStatus json"},
      {"sandbox status --json extra", kUnknown},
      {"sandbox", kUnknown},
      {"sandbox --json status", kUnknown},
      // health
      {"health", "Health https://gateway.keplux.dev/"},
      {"healthz --json", "Health https://gateway.keplux.dev/ json"},
      {"healtz --base-url http://127.0.0.1:8080", "Health http://127.0.0.1:8080/"},
      {"health --base-url HTTPS://Example.COM:443 --json", "Health https://example.com/ json"},
      {"health --help", "Help"},
      {"health --json --help", kUnavailable},
      {"health --json --json", kUnavailable},
      {"health --base-url", "error: --base-url needs a URL"},
      {"health --base-url --json", "error: Use a full base URL, such as https://gateway.keplux.dev/"},
      {"health --base-url https://a.example --base-url https://b.example", kUnavailable},
      {"health --base-url https://a.example/api", kBareOrigin},
      {"health extra", kUnavailable},
      // app
      {"app", "Help"},
      {"app --help", "Help"},
      {"app bogus", "error: Try keplux --help for available app commands\nExample: keplux app "
                    "publish ./public --session dinner"},
      {"app new", "AppNew"},
      {"app new --session dinner --json", "AppNew session=dinner json"},
      {"app new --expires-in 3mo", "AppNew expires_in=3mo"},
      {"app new --expires-in 0d", kInvalidHere},
      {"app new --expires-in 07d", kInvalidHere},
      {"app new --expires-in 123456789h", kInvalidHere},
      {"app new --expires-in 7w", kInvalidHere},
      {"app info --expires-in 7d", kInvalidHere},
      {"app new --app x", kInvalidHere},
      {"app use --app x y", "error: Choose an app: keplux app use APP_ID"},
      {"app new --session dinner --session x", kRepeated},
      {"app new --json --json", kRepeated},
      {"app new --session", kNeedsValue},
      {"app new --session --json", kNeedsValue},
      {"app new --session bad.name",
       "error: Session names use 1–64 letters, digits, underscores, or hyphens"},
      {"app new --chunks", kUnavailable},
      {"app new -x", kUnavailable},
      {"app new extra", kUnavailable},
      {"app new --help", "Help"},
      {"app new --session=dinner", kUnavailable},
      {"app info --app abc --base-url http://localhost:9", "AppInfo app=abc base=http://localhost:9/"},
      {"app info --base-url ftp://example.com", kBareOrigin},
      {"app use", "error: Choose an app: keplux app use APP_ID"},
      {"app use --json", "error: Choose an app: keplux app use APP_ID"},
      {"app use --help", "Help"},
      {"app use abc --json", "AppUse app=abc json"},
      {"app unselect --session dinner", "AppUnselect session=dinner"},
      {"app unselect --base-url https://example.com",
       "error: Unselect clears a session, not a gateway. Example: keplux app unselect --session "
       "dinner"},
      {"app expires", "error: Use keplux app expires 7d (hours/days/months), or keplux app "
                      "expires never"},
      {"app expires 0h", "error: Use a positive duration (6h, 7d, 3mo), or never to remove "
                         "scheduled expiration"},
      {"app expires --json", "error: Use a positive duration (6h, 7d, 3mo), or never to remove "
                             "scheduled expiration"},
      {"app expires 7d", "AppExpires lifetime=7d"},
      {"app expires 12345678mo --json", "AppExpires json lifetime=12345678mo"},
      {"app expires never --app X", "AppExpires app=X lifetime=never"},
      {"app publish", "error: Choose a public folder or ZIP: keplux app publish ./public"},
      {"app publish -x", "error: Choose a public folder or ZIP: keplux app publish ./public"},
      {"app publish ./public --chunks --session s", "AppPublish session=s path=./public chunks"},
      {"app serve", "error: Choose a public folder or ZIP: keplux app publish ./public"},
      {"app serve ./site --app a", "Origin app=a app-serve ./site"},
      {"app list --json", "AppList json"},
      {"app list --app x", kInvalidHere},
      {"app name --json", "AppLabel json name"},
      {"app name My --json", "AppLabel json name text=My"},
      {"app title Dinner", "AppLabel name text=Dinner"},
      {"app notes hello --app a", "AppLabel app=a notes text=hello"},
      {"app name a b", kUnavailable},
      // origin
      {"origin", "Help"},
      {"origin list --help", "Help"},
      {"origin add /tools http://127.0.0.1:3000 --json", "Origin json add /tools http://127.0.0.1:3000"},
      {"origin serve /files ./dir", "Origin serve /files ./dir"},
      {"origin list", "Origin list"},
      {"origin run --session s", "Origin session=s run"},
      {"origin remove abc", "Origin remove abc"},
      {"origin add /tools", kOriginNeeds},
      {"origin remove -x", kOriginNeeds},
      {"origin add -x http://x", kOriginNeeds},
      {"origin bogus", "error: Use origin add, serve, list, remove, or run; see keplux --help"},
      {"origin list --expires-in 7d", kInvalidHere},
      {"origin list --chunks", kUnavailable},
      {"origin list extra", kUnavailable},
      // tui
      {"tui", "Tui"},
      {"tui --help", "TuiHelp"},
      {"tui -h", "TuiHelp"},
      {"tui --session p --app a", "Tui app=a session=p"},
      {"tui --json", kTui},
      {"tui --app X --help", kTui},
      {"tui --sandbox=off", kUnavailable},
      {"tui extra", kUnavailable},
      {"tui -h -h", kTui},
      {"tui --json --json", kRepeated},
      // request hand-off
      {"request --help", "RequestHelp"},
      {"request -h", "RequestHelp"},
      {"request /api/app11", "Request"},
      {"request", "error: Choose an app API path: keplux request /api/app11"},
  };
  // The program name is printed before the line so a failing case shows the full command.
  for (const Case& c : cases) {
    EXPECT_EQ(parse(c.line), c.want) << "keplux " << c.line;
  }
}

TEST(ParseCommand, ValueMayLookLikeWords) {
  // Values are taken verbatim, including words that are commands elsewhere.
  EXPECT_EQ(parse("app info --app --json"), kNeedsValue);
  // "new" is a command word elsewhere but is taken as the app ID here. A word starting with a dash
  // counts as a missing value, as the previous line shows.
  EXPECT_EQ(parse("app info --app new"), "AppInfo app=new");
}

// The mode comes from the first argument: a bare --sandbox means required and --sandbox=MODE names
// the mode. A second sandbox option right after it is refused, while one after the command word
// stays in rest. The environment value applies only when the first argument is not the option; an
// explicit argument overrides it, and a set but empty or unknown value is an error.
TEST(ParseSandboxOption, FirstArgumentOrEnvironment) {
  struct Case {
    const char* line;
    const char* env;  // nullptr: unset
    const char* want;  // mode and remaining arguments, or the error
  } cases[] = {
      {"tui", nullptr, "auto | tui"},
      {"--sandbox tui", nullptr, "required | tui"},
      {"--sandbox=off tui", "required", "off | tui"},
      {"--sandbox=auto", nullptr, "auto | "},
      {"--sandbox=bogus tui", nullptr, "error: Sandbox mode is auto, required, or off"},
      {"--sandbox= tui", nullptr, "error: Sandbox mode is auto, required, or off"},
      {"--sandbox --sandbox=off tui", nullptr,
       "error: Choose sandbox mode only once, before the command"},
      {"--sandbox=off --sandbox tui", nullptr,
       "error: Choose sandbox mode only once, before the command"},
      {"tui --sandbox=off", nullptr, "auto | tui --sandbox=off"},
      {"tui", "off", "off | tui"},
      {"tui", "required", "required | tui"},
      {"tui", "nope", "error: Sandbox mode is auto, required, or off"},
      {"tui", "", "error: Sandbox mode is auto, required, or off"},
      {"tui", "\xff\xfe", "auto | tui"},
  };
  for (const Case& c : cases) {
    auto got = parse_sandbox_option(split(c.line), c.env);
    std::string text;
    if (!got) {
      text = "error: " + got.error();
    } else {
      // The mode is followed by each remaining argument after a space. With no arguments left, a
      // single trailing space marks the empty list, as in "auto | ".
      text = std::string(sandbox_mode_text(got->mode)) + " |";
      for (auto& a : got->rest) text += " " + a;
      if (got->rest.empty()) text += " ";
    }
    EXPECT_EQ(text, c.want) << c.line << " env=" << (c.env ? c.env : "(unset)");
  }
}

// A valid lifetime is a positive decimal count with no leading zero, followed by exactly h, d or
// mo in lowercase, with no sign or spaces. Eight digits pass, as in 12345678d, while a nine-digit
// count is refused.
TEST(DurationText, Rule) {
  struct Case {
    const char* text;
    bool valid;
  } cases[] = {{"6h", true},  {"7d", true},   {"3mo", true},       {"12345678d", true},
               {"0d", false}, {"07d", false}, {"123456789h", false}, {"7w", false},
               {"7", false},  {"d", false},   {"mo", false},       {"7 d", false},
               {"-7d", false}, {"7D", false}, {"7mo ", false},     {"1m", false}};
  for (const Case& c : cases) EXPECT_EQ(valid_lifetime_text(c.text), c.valid) << c.text;
}

}  // namespace
}  // namespace keplux
