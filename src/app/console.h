// Where app commands write: results to standard output, notices to standard error. Tests hand
// in a console that keeps both as text.
#pragma once

#include <string>
#include <string_view>

namespace keplux {

class Console {
 public:
  virtual ~Console() = default;
  virtual void out(std::string_view text) = 0;
  virtual void err(std::string_view text) = 0;
};

// The process's standard streams (every byte written, short writes retried).
Console& standard_console();

// Keeps everything written, for tests and callers that print later.
class CapturedConsole : public Console {
 public:
  void out(std::string_view text) override { stdout_text.append(text); }
  void err(std::string_view text) override { stderr_text.append(text); }
  std::string stdout_text;
  std::string stderr_text;
};

}  // namespace keplux
