/*
 * Checks the session context in two layers: the /proc parsers get hand-written stat and boot-ID
 * texts, while the named, terminal and inherited forms are computed for real. Anything that alters
 * process-wide state (a new session, a controlling pseudo-terminal, the one-time inherited
 * install) runs in a forked child through in_child. The child sends its result back as text over a
 * pipe, so the parent's state and later tests stay untouched. ScopedEnv restores KEPLUX_SESSION
 * after each block.
 */
#include "store/session_context.h"

#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>

#include "support/files.h"
#include "support/scoped_env.h"
#include "support/temp_tree.h"

namespace keplux {
namespace {

using test::ScopedEnv;

constexpr const char* kNameMessage =
    "Session names use 1\xE2\x80\x93" "64 letters, digits, underscores, or hyphens";

// Runs `body` in a forked child and returns what it wrote to the pipe it was given. Used for
// everything that changes process-wide state (the inherited context, the terminal session).
std::string in_child(const std::function<std::string()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  pid_t pid = ::fork();
  // The child closes the read end, writes its text once, then calls _exit, which skips the
  // parent's exit handlers and test teardown.
  if (pid == 0) {
    ::close(fds[0]);
    std::string out = body();
    (void)::write(fds[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buffer[512];
  ssize_t n;
  while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) out.append(buffer, n);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return out;
}

std::string describe(const Result<std::optional<std::string>>& context) {
  if (!context) return "error: " + context.error();
  // Turns a result into one string: the context, none, or error: plus the message.
  return *context ? **context : "none";
}

// The context computed in a new terminal session on a fresh pseudo-terminal, twice.
std::string context_in_new_terminal_session() {
  return in_child([] {
    int master = -1, slave = -1;
    // openpty makes a fresh terminal pair; setsid makes the child a session leader, and TIOCSCTTY
    // then makes the slave its controlling terminal.
    if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return std::string("no pty");
    if (::setsid() < 0 || ::ioctl(slave, TIOCSCTTY, 0) != 0) return std::string("no ctty");
    ::unsetenv("KEPLUX_SESSION");
    std::string first = describe(session_context());
    std::string second = describe(session_context());
    return first + " " + second;
  });
}

TEST(ProcStat, FieldsStartAfterTheLastParenthesis) {
  struct Case {
    const char* stat;
    std::vector<std::string> fields;
  };
  // The middle cases put ')' inside the command name, and only the last ')' ends it; runs of
  // spaces, tabs and newlines all split fields, and a ')' at the very end leaves none.
  const Case cases[] = {
      {"42 (bash) S 1 42 42 34816", {"S", "1", "42", "42", "34816"}},
      {"42 (a) b) S 1  2\t3\n", {"S", "1", "2", "3"}},
      {"7 (x) (y)) R 0", {"R", "0"}},
      {"7 ()) R 0", {"R", "0"}},
      {"no parenthesis here", {}},
      {"9 (name)", {}},
  };
  for (const auto& c : cases) {
    auto fields = proc_stat_fields(c.stat);
    EXPECT_EQ(std::vector<std::string>(fields.begin(), fields.end()), c.fields) << c.stat;
  }
}

TEST(ProcStat, TerminalSessionNeedsNonZeroSessionAndTerminal) {
  struct Case {
    const char* stat;
    bool found;
    std::uint32_t sid;
    std::int64_t tty;
  };
  // The 6th and 7th fields decide each case: a negative tty_nr such as -5 is kept, 4294967296
  // overflows the 32-bit session ID, and a name with no ')' yields no fields.
  const Case cases[] = {
      {"100 (sh) S 99 100 77 34817 100 4194304", true, 77, 34817},
      {"100 (evil) 1 2 3 4) S 99 100 77 34817 100", true, 77, 34817},
      {"100 (sh) S 99 100 +77 +34817", true, 77, 34817},
      {"100 (sh) S 99 100 77 -5", true, 77, -5},
      {"100 (sh) S 99 100 77 0", false, 0, 0},       // no controlling terminal
      {"100 (sh) S 99 100 0 34817", false, 0, 0},    // no session
      {"100 (sh) S 99 100 -77 34817", false, 0, 0},  // session IDs are unsigned
      {"100 (sh) S 99 100 4294967296 1", false, 0, 0},
      {"100 (sh) S 99 100 +-7 1", false, 0, 0},
      {"100 (sh) S 99 100 7x 1", false, 0, 0},
      {"100 (sh) S 99 100 77", false, 0, 0},
      {"100 sh S 99 100 77 1", false, 0, 0},
  };
  for (const auto& c : cases) {
    auto session = parse_terminal_session(c.stat);
    ASSERT_EQ(session.has_value(), c.found) << c.stat;
    if (session) {
      EXPECT_EQ(session->session_id, c.sid) << c.stat;
      EXPECT_EQ(session->tty_nr, c.tty) << c.stat;
    }
  }
}

TEST(ProcStat, StartTimeIsTheTwentySecondField) {
  std::string fields;
  // Fills fields 3 through 21, so the next value lands in field 22, element 19.
  for (int i = 3; i <= 21; ++i) fields += " " + std::to_string(i);
  EXPECT_EQ(parse_start_time("5 (a) b)" + fields + " 987654321 23 24"), 987654321u);
  EXPECT_EQ(parse_start_time("5 (a)" + fields + " 18446744073709551615"),
            18446744073709551615u);
  EXPECT_FALSE(parse_start_time("5 (a)" + fields));  // only 19 fields after the name
  EXPECT_FALSE(parse_start_time("5 (a)" + fields + " x"));
}

TEST(ProcStat, BootIdIsTrimmedHexAndDashes) {
  EXPECT_EQ(parse_boot_id(" 0a1B-c2\n"), "0a1B-c2");
  EXPECT_FALSE(parse_boot_id("\n"));
  EXPECT_FALSE(parse_boot_id("0a1b_c2"));
  EXPECT_FALSE(parse_boot_id("0a1b c2"));
}

TEST(SessionContextTest, NamedFormsAndTheNameRule) {
  {
    ScopedEnv env;
    env.set("KEPLUX_SESSION", "lunch");
    EXPECT_EQ(describe(session_context("dinner")), "named-dinner");
    EXPECT_EQ(describe(session_context()), "named-lunch");
  }
  {
    ScopedEnv env;
    env.set("KEPLUX_SESSION", "");
    // An empty variable counts as set, so it fails the name rule instead of falling back.
    EXPECT_EQ(describe(session_context()), std::string("error: ") + kNameMessage);
  }
  {
    // Not text: counts as unset, so the context comes from the terminal or is none.
    ScopedEnv env;
    env.set("KEPLUX_SESSION", "caf\xE9");
    EXPECT_EQ(describe(session_context()).rfind("named-", 0), std::string::npos);
  }
  struct Case {
    std::string name;
    bool valid;
  };
  // 64 characters is the limit; spaces, dots, slashes and bytes outside the allowed set all fail.
  const Case cases[] = {
      {std::string(64, 'a'), true}, {"A-z_0", true},           {std::string(65, 'a'), false},
      {"", false},                  {"two words", false},      {"dot.ted", false},
      {"caf\xC3\xA9", false},       {"slash/name", false},
  };
  ScopedEnv env;
  env.unset("KEPLUX_SESSION");
  for (const auto& c : cases) {
    auto checked = check_session_name(c.name);
    EXPECT_EQ(checked.has_value(), c.valid) << c.name;
    auto context = session_context(c.name);
    EXPECT_EQ(describe(context), c.valid ? "named-" + c.name : std::string("error: ") + kNameMessage)
        << c.name;
  }
}

TEST(SessionContextTest, TerminalFormIsStablePerSessionAndDiffersBetweenSessions) {
  // Each call forks a separate child that starts its own session, so the two results differ in the
  // session part.
  std::string one = context_in_new_terminal_session();
  std::string two = context_in_new_terminal_session();
  auto space = one.find(' ');
  ASSERT_NE(space, std::string::npos) << one;
  std::string first = one.substr(0, space);
  EXPECT_EQ(one.substr(space + 1), first) << "two computations in one terminal session";
  EXPECT_EQ(first.rfind("tty-", 0), 0u) << first;
  // tty-BOOT-SID-START-TTY, with the boot identifier itself made of hex groups and dashes.
  std::string boot = *parse_boot_id(test::read_file("/proc/sys/kernel/random/boot_id"));
  // The expected prefix comes from parse_boot_id on the live boot_id file, so it matches whatever
  // machine runs the test.
  EXPECT_EQ(first.rfind("tty-" + boot + "-", 0), 0u) << first;
  EXPECT_NE(two.substr(0, two.find(' ')), first) << "another terminal session";
}

TEST(SessionContextTest, NoTerminalNoNameMeansNone) {
  std::string result = in_child([] {
    ::setsid();  // a new session has no controlling terminal
    ::unsetenv("KEPLUX_SESSION");
    return describe(session_context());
  });
  // With no terminal, no name and no install, the result is none rather than an error.
  EXPECT_EQ(result, "none");
}

TEST(InheritedContext, InstalledOnceAndPreferredToTheTerminal) {
  std::string result = in_child([] {
    ::unsetenv("KEPLUX_SESSION");
    std::string out;
    auto report = [&](const Result<void>& r) { out += r ? "ok|" : r.error() + "|"; };
    // The first three installs fail the context check (257 characters, a '.', a '/') and so do not
    // count as the one allowed install; the fourth succeeds and the fifth is refused.
    report(install_inherited_context(std::string(257, 'a')));
    report(install_inherited_context("tty-1.2"));
    report(install_inherited_context("named-x/../y"));
    report(install_inherited_context("tty-abc-1-2-3"));
    report(install_inherited_context("tty-other"));
    out += describe(session_context()) + "|";
    out += describe(session_context("explicit"));
    return out;
  });
  EXPECT_EQ(result,
            "Invalid inherited terminal context|Invalid inherited terminal context|"
            "Invalid inherited terminal context|ok|Terminal context already initialized|"
            "tty-abc-1-2-3|named-explicit");
}

TEST(InheritedContext, ExplicitAbsenceMeansNoneEvenOnATerminal) {
  std::string result = in_child([] {
    int master = -1, slave = -1;
    if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return std::string("no pty");
    if (::setsid() < 0 || ::ioctl(slave, TIOCSCTTY, 0) != 0) return std::string("no ctty");
    ::unsetenv("KEPLUX_SESSION");
    // On a real terminal the context starts as tty-..., and installing nothing turns it into none;
    // an explicit name still wins.
    std::string before = describe(session_context());
    auto installed = install_inherited_context(std::nullopt);
    if (!installed) return installed.error();
    return before.substr(0, 4) + " " + describe(session_context()) + " " +
           describe(session_context(std::string(64, 'n')));
  });
  EXPECT_EQ(result, "tty- none named-" + std::string(64, 'n'));
}

}  // namespace
}  // namespace keplux
