// The session context: a short text naming the calling context (an explicit session name, the
// controlling terminal's session, or one inherited from a launching parent), which keys the
// per-session selection and lock files.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace keplux {

// The session name rule (1 to 64 of A-Z, a-z, 0-9, '_', '-'), with its message on failure.
Result<void> check_session_name(std::string_view name);

// `named-NAME` from the explicit name or else KEPLUX_SESSION (not UTF-8 counts as unset; empty
// counts as set and fails the rule); else the installed inherited context; else the terminal
// form `tty-BOOT-SID-START-TTY`; else nothing. Only the name rule can fail.
Result<std::optional<std::string>> session_context(
    std::optional<std::string_view> explicit_name = std::nullopt);

// Installs the context handed down by a launching parent (nothing = the parent had none). At
// most once per process, before any command runs.
Result<void> install_inherited_context(std::optional<std::string_view> context);

// `CONTEXT` + `extension`: a file name in the sessions directory. Refuses a context that could
// not have come from session_context (so no context can name a path outside that directory).
Result<std::string> session_file_name(std::string_view context, std::string_view extension);

// --- The terminal form, in pieces that tests can drive with their own /proc texts. ---

// The fields of a /proc/PID/stat text after the command name: the text after the last ')' and
// the one character after it, split at runs of white space. Element 0 is the file's 3rd field.
std::vector<std::string_view> proc_stat_fields(std::string_view stat);

struct TerminalSession {
  std::uint32_t session_id = 0;
  std::int64_t tty_nr = 0;
};

// Session ID and terminal device number of /proc/self/stat; nothing unless both are non-zero.
std::optional<TerminalSession> parse_terminal_session(std::string_view self_stat);

// The session leader's start time from its /proc/SID/stat (at least 20 fields after the name).
std::optional<std::uint64_t> parse_start_time(std::string_view leader_stat);

// The boot identifier with surrounding white space removed; nothing unless it is non-empty and
// made of hexadecimal digits and '-'.
std::optional<std::string> parse_boot_id(std::string_view text);

// The terminal form of the current process from /proc, or nothing.
std::optional<std::string> terminal_context();

}  // namespace keplux
