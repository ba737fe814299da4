/*
 * Turns the words after `request` into RequestOptions, checking each option's value as it is read.
 * Options are looked up in the shared option table. A non-repeatable option may appear once per
 * canonical name, so its short and long forms count as the same option. The path is checked only
 * after every option was read. Path checks decode each segment's escapes and refuse separators,
 * dot segments, controls and white space. Two helpers report the body file and output folder a
 * sandboxed run must expose.
 */
#include "request/request_args.h"

#include <algorithm>
#include <set>

#include "grammar/option_table.h"
#include "platform/ascii.h"
#include "platform/base_url.h"
#include "platform/session_name.h"
#include "platform/utf8.h"

namespace keplux {
namespace {

constexpr std::string_view kTryHelp = "Try keplux request --help for HTTP request options";
constexpr std::string_view kRepeated = "That request option was specified more than once";
constexpr std::string_view kNeedsValue = "That request option needs a value";

// Tab and bytes from 0x20 up are accepted, except DEL; bytes of 0x80 and above pass, so UTF-8 text
// is kept.
bool is_field_value(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char ch) {
    unsigned char c = ch;
    return c == '\t' || (c >= 0x20 && c != 0x7F);
  });
}

// The caller passes the lowercased name, so exact comparisons suffice. "x-forwarded" on its own
// has no trailing hyphen and is allowed.
bool is_managed_header(std::string_view name) {
  static constexpr std::string_view kManaged[] = {
      "te",         "host",          "cookie",         "expect",
      "upgrade",    "trailer",       "connection",     "authorization",
      "content-length", "transfer-encoding", "proxy-authorization", "forwarded"};
  if (std::find(std::begin(kManaged), std::end(kManaged), name) != std::end(kManaged)) return true;
  return name.starts_with("x-keplux-") || name.starts_with("x-forwarded-");
}

Result<void> add_header(RequestOptions& options, std::string_view argument) {
  // The count is of headers already stored, so the 65th is refused. The 8192-byte limit applies to
  // the whole argument before trimming.
  if (options.headers.size() >= 64 || argument.size() > 8192) {
    return fail("Too many or oversized request headers");
  }
  // Only the first colon splits, so "X: a:b" keeps "a:b" as the value.
  size_t colon = argument.find(':');
  if (colon == std::string_view::npos) return fail("Headers use Name: value");
  std::string_view name = trim_spaces_and_tabs(argument.substr(0, colon));
  if (!is_header_name(name)) return fail("Invalid HTTP header name");
  std::string lowered = ascii_lowercase(name);
  if (is_managed_header(lowered)) {
    return fail(
        "Authentication, routing, and transport headers are managed by Keplux; don't pass "
        "credentials");
  }
  std::string_view value = trim_spaces_and_tabs(argument.substr(colon + 1));
  if (!is_field_value(value)) return fail("Invalid HTTP header value");
  // Headers are stored lowercased and in order; a repeated name is kept as a second entry, not
  // merged.
  options.headers.emplace_back(std::move(lowered), std::string(value));
  return {};
}

// Only uppercase ASCII letters, 1 to 32 of them, so extension methods such as PROPFIND pass.
bool is_method(std::string_view method) {
  if (method.empty() || method.size() > 32) return false;
  if (method == "CONNECT" || method == "TRACE") return false;
  return std::all_of(method.begin(), method.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

// Accepts one optional '+' and then decimal digits, with leading zeros allowed: "0010" gives 10.
// "-5", "1.5" and "+" fail.
std::optional<int> parse_max_time(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    if (value > 3600) return std::nullopt;  // also stops any overflow
  }
  if (value < 1) return std::nullopt;
  return static_cast<int>(value);
}

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// One path segment: well-formed escapes, decoded text is UTF-8 with no separators, escape
// characters or controls, and no dot segment that a server might collapse.
bool is_safe_segment(std::string_view segment) {
  // Escapes are decoded first so that the checks below see the bytes the server will see.
  std::string decoded;
  decoded.reserve(segment.size());
  for (size_t i = 0; i < segment.size(); ++i) {
    if (segment[i] == '%') {
      // A truncated escape fails: for "%4", i = 0 and i + 2 = 2 reaches the size 2.
      if (i + 2 >= segment.size() || !is_hex(segment[i + 1]) || !is_hex(segment[i + 2])) {
        return false;
      }
      decoded.push_back(static_cast<char>(hex_digit_value(segment[i + 1]) * 16 + hex_digit_value(segment[i + 2])));
      i += 2;
    } else {
      decoded.push_back(segment[i]);
    }
  }
  // The comparison is done after decoding, so "%2e%2e" and "%2E" are caught like ".." and ".".
  if (decoded == "." || decoded == "..") return false;
  size_t pos = 0;
  while (pos < decoded.size()) {
    // Decoded bytes that are not a valid code point, such as "%ff", fail here.
    auto cp = next_code_point(decoded, pos);
    if (!cp) return false;
    // A decoded '%' is refused too, so "%25" cannot turn into a new escape once decoded.
    if (*cp == '/' || *cp == '\\' || *cp == '%' || *cp == '?' || *cp == '#') return false;
    if (is_control_code_point(*cp)) return false;
  }
  return true;
}

}  // namespace

bool validate_api_path(std::string_view path) {
  // 16384 bytes are allowed; one more is refused.
  if (path.size() > 16384) return false;
  // '#' and backslash are refused anywhere, including the query.
  if (path.find_first_of("#\\") != std::string_view::npos) return false;
  // The whole argument must be text without controls or white space of any kind.
  size_t pos = 0;
  // The whole argument, query included, is checked, so "?q=a b" fails although the query is
  // otherwise left alone.
  while (pos < path.size()) {
    auto cp = next_code_point(path, pos);
    if (!cp || is_control_code_point(*cp) || is_unicode_white_space(*cp)) return false;
  }

  std::string_view rest = path;
  for (std::string_view scheme : {std::string_view("http://"), std::string_view("https://")}) {
    if (rest.starts_with(scheme)) {
      size_t slash = rest.find('/', scheme.size());
      if (slash == std::string_view::npos) return false;
      rest = rest.substr(slash);
      break;
    }
  }
  // The query is cut off before the segment checks, so an escape like "%zz" is allowed there.
  rest = rest.substr(0, rest.find('?'));
  // A leading "//" would read as an authority, so it is refused.
  if (!rest.starts_with('/') || rest.starts_with("//")) return false;

  // Each piece between slashes is checked, empty ones included. The piece before the leading slash
  // is empty, and "/api//x" yields an empty segment, which passes.
  size_t start = 0;
  while (true) {
    size_t slash = rest.find('/', start);
    std::string_view segment = rest.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (!is_safe_segment(segment)) return false;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return true;
}

Result<RequestOptions> parse_request_args(std::span<const std::string> args) {
  RequestOptions options;
  // Keyed by canonical name, so "-d" followed by "--data-binary" counts as a repeat.
  std::set<std::string_view> seen;
  bool has_path = false;

  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Any argument not starting with '-' is the path, and a second one is refused. Values taken
    // with ++i below never reach this test, so "-d -X" stores "-X" as data.
    if (!arg.starts_with('-')) {
      if (has_path) return fail(std::string(kTryHelp));
      options.path = arg;
      has_path = true;
      continue;
    }
    // The whole argument must match an option, so "--data=x" and bundled "-iX" are unknown.
    const grammar::OptionInfo* form = grammar::find_option(arg, grammar::Cmd::Request);
    if (form == nullptr) return fail(std::string(kTryHelp));
    std::string_view canonical = grammar::canonical_name(*form);
    // Repeatable options such as -H skip the repeat check.
    if (!form->repeatable && !seen.insert(canonical).second) {
      return fail(std::string(kRepeated));
    }
    if (form->value == grammar::Value::None) {
      if (canonical == "--include") options.include = true;
      if (canonical == "--json") options.json = true;
      continue;
    }
    if (i + 1 >= args.size()) return fail(std::string(kNeedsValue));
    const std::string& value = args[++i];
    if (canonical == "--request") {
      if (!is_method(value)) {
        return fail("Choose an uppercase HTTP method; CONNECT and TRACE are not supported");
      }
      options.method = value;
      options.method_given = true;
    } else if (canonical == "--header") {
      if (auto added = add_header(options, value); !added) return fail(added.error());
    } else if (canonical == "--data") {
      options.data = value;
    } else if (canonical == "--output") {
      if (value.empty() || value == "-") {
        return fail("Choose a new output filename; omit --output for stdout");
      }
      options.output = value;
    } else if (canonical == "--max-time") {
      auto seconds = parse_max_time(value);
      if (!seconds) return fail("Timeout must be 1–3600 seconds");
      options.max_time = *seconds;
    } else if (canonical == "--app") {
      // An empty app name gets the same message as a missing value.
      if (value.empty()) return fail(std::string(kNeedsValue));
      options.app = value;
    } else if (canonical == "--session") {
      if (!is_session_name(value)) return fail(std::string(kSessionNameMessage));
      options.session = value;
    } else if (canonical == "--base-url") {
      auto base = parse_base_url(value);
      if (!base) return fail(base.error());
      options.base_url = std::move(*base);
    }
  }

  // These checks run after the loop, so an option error anywhere in the list is reported before a
  // bad path or the --json/--include conflict.
  if (!has_path) return fail("Choose an app API path: keplux request /api/app11");
  if (!validate_api_path(options.path)) return fail(std::string(kUnsafeApiPath));
  if (options.json && options.include) {
    return fail("--json already includes response headers; omit --include");
  }
  // -d without -X makes the request a POST; an explicit -X keeps its method.
  if (options.data && !options.method_given) options.method = "POST";
  return options;
}

// "@name" gives name. "@-" and data without '@' give nothing, so no file is exposed for them.
std::optional<std::string> request_body_file(const RequestOptions& options) {
  if (!options.data || !options.data->starts_with('@') || *options.data == "@-") {
    return std::nullopt;
  }
  return options.data->substr(1);
}

// The folder is the text before the last slash: "out/-file" gives "out", "file" gives ".", and
// "/x" gives "/".
std::optional<std::string> request_output_folder(const RequestOptions& options) {
  if (!options.output) return std::nullopt;
  size_t slash = options.output->rfind('/');
  if (slash == std::string::npos) return std::string(".");
  if (slash == 0) return std::string("/");
  return options.output->substr(0, slash);
}

}  // namespace keplux
