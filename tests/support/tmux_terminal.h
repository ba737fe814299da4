// A real terminal for end-to-end tests of the full-screen interface: a private tmux server
// (its own socket name, no configuration file) running one shell command in a window of a given
// size. Tests type with send_keys, read the screen with capture, and wait with generous
// time-outs, since the machine running them may be busy.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace keplux::test {

class TmuxTerminal {
 public:
  // Starts the server and one window `columns` x `rows` running `command` with `/bin/sh -c`,
  // in exactly the environment `env`.
  TmuxTerminal(const std::string& command, const std::vector<std::string>& env, int columns,
               int rows);
  // Kills the server (and whatever still runs in it).
  ~TmuxTerminal();
  TmuxTerminal(const TmuxTerminal&) = delete;
  TmuxTerminal& operator=(const TmuxTerminal&) = delete;

  // Keys in tmux's notation ("Enter", "Escape", "C-c", "Down", "q"), one argument each.
  void send_keys(const std::vector<std::string>& keys);
  // Text typed literally (send-keys -l).
  void type(const std::string& text);
  // Pastes `text` the way a terminal does when the program asked for bracketed paste.
  void paste(const std::string& text);
  void resize(int columns, int rows);

  // The visible screen, one line per row, without trailing spaces.
  std::string capture();
  // A tmux format of the pane, e.g. "#{alternate_on}" or "#{pane_pid}".
  std::string pane_format(const std::string& format);

  // Polls capture() until `ready` holds for it; returns the last capture. Fails the test (and
  // returns what it saw) after `timeout`.
  std::string wait_for(const std::function<bool(const std::string&)>& ready,
                       std::chrono::seconds timeout = std::chrono::seconds(30));
  std::string wait_for_text(const std::string& text,
                            std::chrono::seconds timeout = std::chrono::seconds(30));

 private:
  std::string tmux(const std::vector<std::string>& args);
  std::string socket_;
  std::string socket_path_;
  std::vector<std::string> env_;
};

}  // namespace keplux::test
