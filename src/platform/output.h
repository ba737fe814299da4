// Writing results and failure messages to the standard streams, whole or not at all.
#pragma once

#include <string_view>

namespace keplux {

// Writes every byte (retrying short writes); false when the stream is gone.
bool write_stdout(std::string_view text);
bool write_stderr(std::string_view text);

// The message and one line feed on standard error: how every failure is reported.
void write_stderr_line(std::string_view message);

}  // namespace keplux
