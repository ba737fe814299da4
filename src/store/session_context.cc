/*
 * Works out the text that keys a session's files: a checked explicit or environment name becomes
 * named-NAME, else a context installed once by a launching parent, else a terminal form built from
 * /proc. The terminal form joins the boot identifier, the session ID, the session leader's start
 * time and the terminal device number, each parsed from /proc text by small checkers. The
 * inherited context lives in one process-wide record read and written under its mutex.
 * session_file_name reuses the context character check to build file names.
 */
#include "store/session_context.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <mutex>

#include "platform/session_name.h"
#include "platform/unique_fd.h"
#include "platform/utf8.h"

namespace keplux {

namespace {

// What a launching parent handed down, if anything was installed.
struct Inherited {
  std::mutex mutex;
  // Set by the first install even when no context is given, which tells an install of nothing
  // apart from no install at all.
  bool installed = false;
  std::optional<std::string> context;
};

// A function-local static, so the record is built on first use.
Inherited& inherited() {
  static Inherited state;
  return state;
}

bool is_context_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

bool is_context_text(std::string_view text) {
  // Up to 256 characters, each a letter, digit, '_' or '-'; '/' and '.' never pass, so no context
  // names a path outside the sessions directory.
  if (text.size() > 256) return false;
  for (char c : text) {
    if (!is_context_char(c)) return false;
  }
  return true;
}

// Space, and tab through carriage return.
bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Decimal with an optional leading '+', as the kernel never writes one but other tools might.
template <class Int>
std::optional<Int> parse_decimal(std::string_view text) {
  // +77 parses as 77, but +-7, ++7 and a lone + are refused here, before from_chars could take the
  // sign itself.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (text.empty() || text.front() == '-' || text.front() == '+') return std::nullopt;
  }
  Int value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // All of the text must be consumed: 7x stops at x and is refused, and empty text is refused too.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// Reads a small /proc file whole; nothing on any failure.
std::optional<std::string> read_proc_file(const char* path) {
  UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string text;
  char buffer[4096];
  bool ok = true;
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // Once more than 65536 bytes have been gathered, the read gives up and returns nothing.
    if (n < 0 || text.size() > 65536) ok = false;
    if (n <= 0 || !ok) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  if (!ok) return std::nullopt;
  return text;
}

}  // namespace

Result<void> check_session_name(std::string_view name) {
  if (!is_session_name(name)) return fail(std::string(kSessionNameMessage));
  return {};
}

std::vector<std::string_view> proc_stat_fields(std::string_view stat) {
  std::vector<std::string_view> fields;
  std::size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return fields;
  // The command name may hold ')' and spaces itself; only the last ')' ends it.
  std::string_view rest = stat.substr(std::min(close + 2, stat.size()));
  std::size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && is_space(rest[i])) ++i;
    std::size_t start = i;
    while (i < rest.size() && !is_space(rest[i])) ++i;
    if (i > start) fields.push_back(rest.substr(start, i - start));
  }
  return fields;
}

std::optional<TerminalSession> parse_terminal_session(std::string_view self_stat) {
  auto fields = proc_stat_fields(self_stat);
  if (fields.size() < 5) return std::nullopt;
  // Element 3 is the file's 6th field, the session ID, and element 4 its 7th, tty_nr; a negative
  // session ID fails the unsigned parse.
  auto sid = parse_decimal<std::uint32_t>(fields[3]);
  auto tty = parse_decimal<std::int64_t>(fields[4]);
  if (!sid || !tty || *sid == 0 || *tty == 0) return std::nullopt;
  return TerminalSession{*sid, *tty};
}

std::optional<std::uint64_t> parse_start_time(std::string_view leader_stat) {
  auto fields = proc_stat_fields(leader_stat);
  if (fields.size() < 20) return std::nullopt;
  // Element 19 is the file's 22nd field.
  return parse_decimal<std::uint64_t>(fields[19]);
}

std::optional<std::string> parse_boot_id(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-';
    if (!ok) return std::nullopt;
  }
  return std::string(text);
}

std::optional<std::string> terminal_context() {
  auto self_stat = read_proc_file("/proc/self/stat");
  if (!self_stat) return std::nullopt;
  auto session = parse_terminal_session(*self_stat);
  if (!session) return std::nullopt;

  std::string leader_path = "/proc/" + std::to_string(session->session_id) + "/stat";
  auto leader_stat = read_proc_file(leader_path.c_str());
  if (!leader_stat) return std::nullopt;
  auto start = parse_start_time(*leader_stat);
  if (!start) return std::nullopt;

  auto boot_text = read_proc_file("/proc/sys/kernel/random/boot_id");
  if (!boot_text) return std::nullopt;
  auto boot = parse_boot_id(*boot_text);
  if (!boot) return std::nullopt;

  // Example: boot ID b, session 77, start 9 and terminal 34817 give tty-b-77-9-34817.
  return "tty-" + *boot + "-" + std::to_string(session->session_id) + "-" +
         std::to_string(*start) + "-" + std::to_string(session->tty_nr);
}

Result<std::optional<std::string>> session_context(std::optional<std::string_view> explicit_name) {
  std::optional<std::string_view> name = explicit_name;
  if (!name) {
    const char* env = std::getenv("KEPLUX_SESSION");
    if (env != nullptr && is_valid_utf8(env)) name = std::string_view(env);
  }
  if (name) {
    if (auto ok = check_session_name(*name); !ok) return fail(ok.error());
    return std::optional<std::string>("named-" + std::string(*name));
  }

  {
    Inherited& state = inherited();
    std::lock_guard<std::mutex> hold(state.mutex);
    // Once installed, even an empty context is returned, so the terminal is not read.
    if (state.installed) return state.context;
  }
  return terminal_context();
}

Result<void> install_inherited_context(std::optional<std::string_view> context) {
  if (context && !is_context_text(*context)) return fail("Invalid inherited terminal context");
  Inherited& state = inherited();
  std::lock_guard<std::mutex> hold(state.mutex);
  // A second install is refused whether or not the first held a context.
  if (state.installed) return fail("Terminal context already initialized");
  state.installed = true;
  if (context) state.context = std::string(*context);
  return {};
}

Result<std::string> session_file_name(std::string_view context, std::string_view extension) {
  if (!is_context_text(context)) return fail("Invalid inherited terminal context");
  return std::string(context) + std::string(extension);
}

}  // namespace keplux
