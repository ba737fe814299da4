// End-to-end: keplux tui in a real terminal (a private tmux server), from start to every way
// out, with the terminal checked after each exit: the same stty mode as before and the
// alternate screen gone.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "secrets/credential.h"
#include "store/app_store.h"
#include "store/labels.h"
#include "store/private_json.h"
#include "store/storage_paths.h"
#include "support/app_harness.h"
#include "support/output_secrets.h"
#include "support/tmux_terminal.h"

namespace keplux {
namespace {

using test::AppUser;
using test::shell_quote;
using test::TmuxTerminal;

constexpr std::string_view kHeader = "› Keplux / Apps";
constexpr std::string_view kWideHints = "r reload · q quit";

bool has(const std::string& screen, std::string_view text) {
  return screen.find(text) != std::string::npos;
}

// A record as a loopback gateway on `port` makes it, with a key of its own.
StoredApp saved_app(int port, int index) {
  std::string id = "tuiappzzzz";
  id += static_cast<char>('a' + index / 26);
  id += static_cast<char>('a' + index % 26);
  const std::string base = "http://127.0.0.1:" + std::to_string(port) + "/";
  return StoredApp{id, base, "https://" + id + ".keplux.app/",
                   base + "_keplux-dev/host/" + id + ".keplux.app/api/app11",
                   "kpx01." + id + "." + std::string(43 - 2, 'K') + id.substr(10)};
}

// Writes apps.json (and labels.json when given) the way the program leaves them.
void save_apps(AppUser& user, const std::vector<StoredApp>& apps, const Labels* labels = nullptr) {
  const auto data = prepare_private_dir(user.data_dir());
  ASSERT_TRUE(data) << data.error();
  Database database;
  for (const auto& app : apps) database.apps[selection_key(app)] = app;
  ASSERT_TRUE(replace_private_json(*data, "apps.json", encode_database(database)));
  if (labels) {
    ASSERT_TRUE(replace_private_json(*data, "labels.json", encode_labels(*labels)));
  }
}

// One run of `keplux tui` in a fresh terminal. The shell around it records the terminal mode
// before and after, and the exit status, then stays so the screen can still be read.
class TuiRun {
 public:
  TuiRun(AppUser& user, const std::vector<std::string>& args, int columns = 100, int rows = 30,
         const std::string& env_prefix = "")
      : dir_(user.home().root() / ("run-" + std::to_string(counter_++))),
        terminal_(script(user, args, env_prefix), env_for(user), columns, rows) {}

  TmuxTerminal& terminal() { return terminal_; }

  std::string wait_for_text(std::string_view text) {
    return terminal_.wait_for_text(std::string(text));
  }

  // The exit status once the program has ended (-1 when it did not within the time-out).
  int wait_exit(std::chrono::seconds timeout = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!std::filesystem::exists(dir_ / "status")) {
      if (std::chrono::steady_clock::now() >= deadline) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return std::stoi(test::read_file(dir_ / "status"));
  }

  std::string err() { return test::read_file(dir_ / "err"); }

  // The keplux process inside the terminal, a child of the pane's shell.
  pid_t program_pid() {
    const std::string shell = terminal_.pane_format("#{pane_pid}");
    std::ifstream children("/proc/" + shell + "/task/" + shell + "/children");
    pid_t pid = -1;
    children >> pid;
    return pid;
  }

  // The process that draws the interface: the program itself or, when it runs sandboxed, the
  // run inside the container (the launcher's innermost descendant).
  pid_t interface_pid() {
    pid_t pid = program_pid();
    for (;;) {
      std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) +
                             "/children");
      pid_t child = -1;
      if (!(children >> child) || child <= 0) return pid;
      pid = child;
    }
  }

  // The terminal is as it was: same mode, main screen, cursor shown, and the shell's own line
  // back in view.
  void expect_restored() {
    EXPECT_EQ(test::read_file(dir_ / "before"), test::read_file(dir_ / "after"));
    EXPECT_EQ(terminal_.pane_format("#{alternate_on}"), "0");
    EXPECT_EQ(terminal_.pane_format("#{cursor_flag}"), "1");
    const std::string screen = terminal_.capture();
    EXPECT_TRUE(has(screen, "MAIN-SCREEN")) << screen;
    EXPECT_FALSE(has(screen, kHeader)) << screen;
  }

 private:
  static std::vector<std::string> env_for(AppUser& user) {
    std::vector<std::string> env = user.env();
    env.push_back("TERM=xterm-256color");
    return env;
  }

  std::string script(AppUser&, const std::vector<std::string>& args,
                     const std::string& env_prefix) {
    std::filesystem::create_directory(dir_);
    std::string command = env_prefix + shell_quote(KEPLUX_BINARY) + " tui";
    for (const auto& arg : args) command += " " + shell_quote(arg);
    const std::string d = shell_quote(dir_.string());
    return "cd " + d + " && stty -a > before && echo MAIN-SCREEN && " + command +
           " 2> err; echo $? > status.tmp; stty -a > after; mv status.tmp status; exec sleep 600";
  }

  static inline int counter_ = 0;
  std::filesystem::path dir_;
  TmuxTerminal terminal_;
};

const std::vector<std::string> kSession = {"--session", "tui"};

TEST(Tui, RefusesToStartWithoutAnInteractiveTerminal) {
  AppUser user;
  const std::string message =
      "Open keplux tui in an interactive terminal; for scripts use keplux app list --json\n";
  test::RunResult piped = user.run({"tui", "--session", "tui"});
  EXPECT_EQ(piped.status, 1);
  EXPECT_EQ(piped.err, message);
  EXPECT_EQ(piped.out, "");

  TuiRun dumb(user, kSession, 100, 30, "TERM=dumb ");
  EXPECT_EQ(dumb.wait_exit(), 1);
  EXPECT_EQ(dumb.err(), message);
  dumb.expect_restored();
}

TEST(Tui, EveryQuitKeyRestoresTheTerminal) {
  AppUser user;
  for (const std::string key : {"q", "Escape", "C-c", "C-d"}) {
    SCOPED_TRACE(key);
    TuiRun run(user, kSession);
    run.wait_for_text("No saved apps yet.");
    const std::string screen = run.wait_for_text("Start with: keplux app new");
    EXPECT_TRUE(has(screen, "0 saved · * selected · local titles and notes"));
    EXPECT_EQ(run.terminal().pane_format("#{alternate_on}"), "1");
    run.terminal().send_keys({key});
    EXPECT_EQ(run.wait_exit(), 0);
    EXPECT_EQ(run.err(), "");
    run.expect_restored();
  }
}

TEST(Tui, SignalsAndCrashesRestoreTheTerminal) {
  AppUser user;
  save_apps(user, {saved_app(9, 0)});
  struct Case {
    int signal_number;
    int status;
  } cases[] = {
      {SIGTERM, 0}, {SIGHUP, 0}, {SIGSEGV, 128 + SIGSEGV}, {SIGABRT, 128 + SIGABRT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.signal_number);
    TuiRun run(user, kSession);
    run.wait_for_text(kWideHints);
    // Termination signals go to the program as a user sends them; a crash happens where the
    // interface runs.
    const bool crash = c.signal_number == SIGSEGV || c.signal_number == SIGABRT;
    const pid_t pid = crash ? run.interface_pid() : run.program_pid();
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(pid, c.signal_number), 0);
    EXPECT_EQ(run.wait_exit(), c.status);
    run.expect_restored();
  }
}

// tmux reports pane state from what it has parsed so far; on a loaded machine that can trail
// the text a test has just seen, so state is polled rather than read once.
bool eventually_pane(TmuxTerminal& terminal, const std::string& format, const std::string& want) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (terminal.pane_format(format) != want) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

TEST(Tui, StoppedByJobControlGivesTheTerminalBackUntilResumed) {
  // An interactive shell with job control, as a person uses it: the program is stopped from
  // outside (in raw mode Ctrl-Z is just a key), the shell gets its terminal back, and `fg`
  // brings the interface back in full.
  if (test::test_sandbox_mode() != "off") {
    GTEST_SKIP() << "the sandbox launcher does not pass job-control stops on to the interface";
  }
  AppUser user;
  save_apps(user, {saved_app(9, 0)});
  const auto dir = user.home().root();
  std::vector<std::string> env = user.env();
  env.push_back("TERM=xterm-256color");
  env.push_back("PS1=ready$ ");
  TmuxTerminal terminal("exec /bin/bash --norc --noprofile -i", env, 100, 30);
  terminal.wait_for_text("ready$");
  const std::string d = shell_quote(dir.string());
  terminal.type("stty -a > " + d + "/before; " + shell_quote(KEPLUX_BINARY) +
                " tui --session tui; stty -a > " + d + "/after; echo done > " + d + "/status");
  terminal.send_keys({"Enter"});
  terminal.wait_for_text(std::string(kWideHints));

  const std::string shell = terminal.pane_format("#{pane_pid}");
  std::ifstream children("/proc/" + shell + "/task/" + shell + "/children");
  pid_t pid = -1;
  children >> pid;
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGTSTP), 0);
  std::string screen = terminal.wait_for_text("Stopped");
  EXPECT_TRUE(eventually_pane(terminal, "#{alternate_on}", "0")) << screen;
  EXPECT_FALSE(has(screen, kHeader)) << screen;

  terminal.type("fg");
  terminal.send_keys({"Enter"});
  screen = terminal.wait_for_text(std::string(kWideHints));
  EXPECT_TRUE(has(screen, kHeader)) << screen;
  EXPECT_TRUE(eventually_pane(terminal, "#{alternate_on}", "1"));
  terminal.send_keys({"j"});  // keys reach it again: raw mode is back
  terminal.send_keys({"q"});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!std::filesystem::exists(dir / "status") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(std::filesystem::exists(dir / "status"));
  EXPECT_EQ(test::read_file(dir / "before"), test::read_file(dir / "after"));
  EXPECT_EQ(terminal.pane_format("#{alternate_on}"), "0");
}

TEST(Tui, ContinuedAfterAStopItCouldNotCatchRedraws) {
  // SIGSTOP can't be caught: the interface can't give the terminal back first, and the shell
  // writes over its screen and sets its own mode. Continued with `fg`, it takes the terminal
  // again and draws everything.
  if (test::test_sandbox_mode() != "off") {
    GTEST_SKIP() << "the sandbox launcher does not pass job-control stops on to the interface";
  }
  AppUser user;
  save_apps(user, {saved_app(9, 0)});
  std::vector<std::string> env = user.env();
  env.push_back("TERM=xterm-256color");
  env.push_back("PS1=ready$ ");
  TmuxTerminal terminal("exec /bin/bash --norc --noprofile -i", env, 100, 30);
  terminal.wait_for_text("ready$");
  terminal.type(shell_quote(KEPLUX_BINARY) + " tui --session tui");
  terminal.send_keys({"Enter"});
  terminal.wait_for_text(std::string(kWideHints));

  const std::string shell = terminal.pane_format("#{pane_pid}");
  std::ifstream children("/proc/" + shell + "/task/" + shell + "/children");
  pid_t pid = -1;
  children >> pid;
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  std::string screen = terminal.wait_for_text("Stopped");
  EXPECT_FALSE(has(screen, kHeader)) << screen;  // the shell's lines pushed it off the screen

  terminal.type("fg");
  terminal.send_keys({"Enter"});
  screen = terminal.wait_for([](const std::string& s) { return has(s, kHeader); });
  EXPECT_TRUE(has(screen, kWideHints)) << screen;
  EXPECT_FALSE(has(screen, "Stopped")) << screen;
  terminal.send_keys({"q"});  // one key, no Enter: raw mode is back
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (::kill(pid, 0) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_NE(::kill(pid, 0), 0) << "the interface did not take the key";
  EXPECT_TRUE(eventually_pane(terminal, "#{alternate_on}", "0"));
}

TEST(Tui, SelectsUnselectsAndEditsATitle) {
  AppUser user;
  const StoredApp app = saved_app(9, 0);
  save_apps(user, {app});
  TuiRun run(user, kSession);
  std::string screen = run.wait_for_text(kWideHints);
  EXPECT_TRUE(has(screen, ">  " + app.app_id)) << screen;

  run.terminal().send_keys({"Enter"});
  screen = run.wait_for_text("Selected for this session.");
  EXPECT_TRUE(has(screen, ">* " + app.app_id)) << screen;
  EXPECT_TRUE(has(user.run({"app", "list", "--session", "tui"}).out, "* " + app.app_id));

  run.terminal().send_keys({"u"});
  screen = run.wait_for_text("No app selected. Saved apps are unchanged.");
  EXPECT_TRUE(has(screen, ">  " + app.app_id)) << screen;
  EXPECT_TRUE(has(user.run({"app", "list", "--session", "tui"}).out, "  " + app.app_id));

  // A title with wide characters; a paste past the limit is refused whole.
  run.terminal().send_keys({"t"});
  run.wait_for_text("Enter save · Esc cancel · empty clears");
  run.terminal().type("晚饭 poll 🍜");
  run.wait_for_text("晚饭 poll 🍜");
  run.terminal().paste(std::string(81, 'x'));
  screen = run.wait_for_text("Title: up to 80 characters. Notes: up to 4096 bytes.");
  EXPECT_FALSE(has(screen, "xxxxxxxxxx")) << screen;
  run.terminal().send_keys({"Enter"});
  screen = run.wait_for_text("Saved locally.");
  EXPECT_TRUE(has(screen, ">  晚饭 poll 🍜")) << screen;
  EXPECT_EQ(user.run({"app", "name", "--app", app.app_id, "--session", "tui"}).out,
            "晚饭 poll 🍜\n");

  // Notes over several lines, then a cancelled edit.
  run.terminal().send_keys({"n"});
  run.wait_for_text("Ctrl-S save · Enter new line · Esc cancel");
  run.terminal().type("first line");
  run.terminal().send_keys({"Enter"});
  run.terminal().type("second line");
  run.terminal().send_keys({"C-s"});
  screen = run.wait_for_text("Saved locally.");
  EXPECT_TRUE(has(screen, "first line")) << screen;
  EXPECT_TRUE(has(screen, "second line")) << screen;
  run.terminal().send_keys({"t"});
  run.wait_for_text("Local title");
  run.terminal().type(" more");
  run.terminal().send_keys({"Escape"});
  run.wait_for_text("Edit cancelled.");

  run.terminal().send_keys({"q"});
  EXPECT_EQ(run.wait_exit(), 0);
  run.expect_restored();
  EXPECT_EQ(user.run({"app", "name", "--app", app.app_id, "--session", "tui"}).out,
            "晚饭 poll 🍜\n");
}

TEST(Tui, ScrollsSixtyAppsAndFollowsResizes) {
  AppUser user;
  std::vector<StoredApp> apps;
  Labels labels;
  for (int i = 0; i < 60; ++i) {
    apps.push_back(saved_app(9, i));
    char title[16];
    std::snprintf(title, sizeof title, "App %02d", i + 1);
    labels.apps[selection_key(apps.back())] = Label{title, std::nullopt};
  }
  save_apps(user, apps, &labels);
  TuiRun run(user, kSession);  // 100 x 30: the list has 20 rows beside the pane
  std::string screen = run.wait_for_text(kWideHints);
  EXPECT_TRUE(has(screen, "60 saved")) << screen;
  EXPECT_TRUE(has(screen, ">  App 01")) << screen;
  EXPECT_TRUE(has(screen, "   App 20")) << screen;
  EXPECT_FALSE(has(screen, "App 21")) << screen;

  for (int i = 0; i < 24; ++i) run.terminal().send_keys({"Down"});
  screen = run.wait_for_text(">  App 25");
  // Scrolled so 25 is on the last row; rows moved by the terminal and rows drawn agree.
  std::vector<std::string> lines;
  for (std::size_t at = 0, end; (end = screen.find('\n', at)) != std::string::npos; at = end + 1) {
    lines.push_back(screen.substr(at, end - at));
  }
  ASSERT_GE(lines.size(), 25u) << screen;
  for (int i = 0; i < 20; ++i) {
    char expected[16];
    std::snprintf(expected, sizeof expected, "App %02d", i + 6);
    EXPECT_EQ(lines[5 + i].substr(0, 11), std::string(i == 19 ? "  >  " : "     ") + expected)
        << screen;
  }
  EXPECT_FALSE(has(screen, "App 05")) << screen;
  run.terminal().send_keys({"End"});
  screen = run.wait_for_text(">  App 60");
  run.terminal().send_keys({"Home"});
  run.wait_for_text(">  App 01");
  run.terminal().send_keys({"j", "j"});
  run.wait_for_text(">  App 03");

  run.terminal().resize(40, 10);
  screen = run.wait_for_text("Keplux — a little more room, please.");
  EXPECT_TRUE(has(screen, "Resize to 40 × 14. Ctrl-C exits.")) << screen;
  EXPECT_FALSE(has(screen, "App 03")) << screen;
  run.terminal().send_keys({"j", "t"});  // nothing acts but q, Esc, Ctrl-C and Ctrl-D
  run.terminal().resize(40, 14);
  screen = run.wait_for_text(">  App 03");
  EXPECT_TRUE(has(screen, "u unselect · d details")) << screen;  // clipped at 36 columns
  run.terminal().resize(100, 30);
  screen = run.wait_for_text(kWideHints);
  EXPECT_TRUE(has(screen, ">  App 03")) << screen;

  run.terminal().send_keys({"Escape"});
  EXPECT_EQ(run.wait_exit(), 0);
  run.expect_restored();
}

TEST(Tui, EveryResizeDrawsTheWholeScreen) {
  // Terminals may drop what they show when the window changes size, and a window dragged
  // smaller and back can end at the size drawn before the program looked. Here the screen is
  // wiped behind the program's back and the resize signal then comes at an unchanged size.
  AppUser user;
  save_apps(user, {saved_app(9, 0)});
  TuiRun run(user, kSession);
  run.wait_for_text(kWideHints);
  const std::string tty_path = run.terminal().pane_format("#{pane_tty}");
  const int tty = ::open(tty_path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(tty, 0) << tty_path;
  ASSERT_EQ(::write(tty, "\x1b[2J", 4), 4);
  ::close(tty);
  run.terminal().wait_for([](const std::string& screen) { return !has(screen, kHeader); });
  const pid_t pid = run.interface_pid();
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGWINCH), 0);
  const std::string screen = run.wait_for_text(kWideHints);
  EXPECT_TRUE(has(screen, kHeader)) << screen;
  EXPECT_TRUE(has(screen, "1 saved")) << screen;
  run.terminal().send_keys({"q"});
  EXPECT_EQ(run.wait_exit(), 0);
  run.expect_restored();
}

TEST(Tui, VisibleFormatCharactersStayInsideTheirColumns) {
  // The Arabic number sign U+0600 is a format character that terminals draw as a visible sign a
  // column wide. A notes line of them must be clipped like any other text, not run past the
  // screen's edge, wrap row after row and scroll the header away.
  AppUser user;
  const StoredApp app = saved_app(9, 0);
  std::string notes = "signs ";
  for (int i = 0; i < 2000; ++i) notes += "\u0600";
  Labels labels;
  labels.apps[selection_key(app)] = Label{std::nullopt, notes};
  save_apps(user, {app}, &labels);
  TuiRun run(user, kSession, 60, 30);  // the pane under the list, its notes from row 18
  const std::string screen = run.wait_for_text("u unselect · d details · r reload · q quit");
  std::vector<std::string> lines;
  for (std::size_t at = 0, end; (end = screen.find('\n', at)) != std::string::npos; at = end + 1) {
    lines.push_back(screen.substr(at, end - at));
  }
  ASSERT_GE(lines.size(), 20u) << screen;
  EXPECT_TRUE(has(lines[1], kHeader)) << screen;
  EXPECT_TRUE(has(lines[5], app.app_id)) << screen;
  EXPECT_TRUE(lines[18].starts_with("  signs \u0600")) << screen;
  EXPECT_FALSE(has(lines[19], "\u0600")) << screen;
  run.terminal().send_keys({"q"});
  EXPECT_EQ(run.wait_exit(), 0);
  run.expect_restored();
}

TEST(Tui, DetailsFromTheDevelopmentGateway) {
  test::DevGateway gateway;
  AppUser user;
  test::RunResult created =
      user.run({"app", "new", "--base-url", gateway.url(), "--session", "tui"});
  ASSERT_EQ(created.status, 0) << created.err;
  const std::string id = test::app_id_in(created.out);

  TuiRun run(user, kSession);
  run.wait_for_text(kWideHints);
  run.terminal().send_keys({"d"});
  std::string screen = run.wait_for_text("Live details loaded. Secrets hidden unless revealed.");
  EXPECT_TRUE(has(screen, "App details · secrets hidden")) << screen;
  EXPECT_TRUE(has(screen, "\"managementKey\": \"[redacted]\"")) << screen;
  EXPECT_TRUE(has(screen, "\"state\": \"active\"")) << screen;
  EXPECT_TRUE(has(screen, "\"appId\": \"" + id + "\"")) << screen;

  {
    test::SecretsShownOnPurpose revealed("`s` in the details view shows the saved key");
    run.terminal().send_keys({"s"});
    screen = run.wait_for_text("App details · SECRETS VISIBLE");
    EXPECT_TRUE(has(screen, "\"managementKey\": \"kpx01.")) << screen;
    run.terminal().send_keys({"s"});
    screen = run.wait_for_text("Secrets hidden.");
  }
  EXPECT_TRUE(has(screen, "\"managementKey\": \"[redacted]\"")) << screen;

  run.terminal().send_keys({"Escape"});
  run.wait_for_text(kWideHints);
  run.terminal().send_keys({"q"});
  EXPECT_EQ(run.wait_exit(), 0);
  run.expect_restored();
}

TEST(Tui, DetailsFromAGatewayThatNeverAnswers) {
  // A listening socket nobody accepts from: connections open, no reply ever comes.
  const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(silent, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(silent, 16), 0);
  socklen_t length = sizeof address;
  ::getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length);

  AppUser user;
  save_apps(user, {saved_app(ntohs(address.sin_port), 0)});
  TuiRun run(user, kSession);
  run.wait_for_text(kWideHints);
  run.terminal().send_keys({"d"});
  run.wait_for_text("Loading live details…");
  // The screen answers while the lookup hangs: scrolling and going back work at once.
  run.terminal().send_keys({"End"});
  run.terminal().send_keys({"Escape"});
  run.wait_for_text(kWideHints);
  run.terminal().send_keys({"d"});
  run.wait_for_text("Loading live details…");
  run.terminal().send_keys({"q"});
  run.wait_for_text(kWideHints);
  const auto asked = std::chrono::steady_clock::now();
  run.terminal().send_keys({"q"});
  EXPECT_EQ(run.wait_exit(), 0);
  // Generous: the point is that quitting does not wait for the gateway's 10-second time-out.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(8));
  run.expect_restored();
  ::close(silent);
}

TEST(Tui, UnsafeLabelsNeverReachTheScreen) {
  AppUser user;
  const StoredApp app = saved_app(9, 0);
  Labels labels;
  labels.apps[selection_key(app)] = Label{"\x1b[2J\x1b]0;owned\x07" "title", std::nullopt};
  save_apps(user, {app}, &labels);
  TuiRun run(user, kSession);
  EXPECT_EQ(run.wait_exit(), 1);
  EXPECT_EQ(run.err(), "Unrecognized or unsafe local labels; they were not overwritten\n");
  run.expect_restored();
}

}  // namespace
}  // namespace keplux
