/*
 * Gives standard_console one function-local static console that sends out() to standard output and
 * err() to standard error.
 */
#include "console.h"

#include "platform/output.h"

namespace keplux {
namespace {

class StandardConsole : public Console {
 public:
  void out(std::string_view text) override { write_stdout(text); }
  void err(std::string_view text) override { write_stderr(text); }
};

}  // namespace

Console& standard_console() {
  static StandardConsole console;
  return console;
}

}  // namespace keplux
