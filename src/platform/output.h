// Writing results and failure messages to the standard streams. A write that fails is
// remembered, so that the run can end with a failure instead of pretending it delivered.
#pragma once

#include <string_view>

namespace keplux {

// Writes every byte (retrying short writes); false when the stream refused them.
bool write_stdout(std::string_view text);
bool write_stderr(std::string_view text);

// The message and one line feed on standard error: how every failure is reported.
void write_stderr_line(std::string_view message);

// A reader that goes away (a closed pipe) must not kill the process with SIGPIPE; the write
// then fails with EPIPE and the run ends quietly. Called once at start-up.
void ignore_broken_pipes();

// The exit status once the command is done: `status`, or 1 when a write to standard output or
// standard error failed (with a message on standard error, unless the reader went away).
int finish_output(int status);

}  // namespace keplux
