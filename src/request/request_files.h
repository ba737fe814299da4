// The files a request touches on this machine: the body it sends (standard input, a regular
// file or the literal text) and the new private file its answer may be saved to.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "platform/result.h"
#include "platform/unique_fd.h"
#include "store/private_file.h"

namespace keplux {

// Request and response bodies are each limited to 64 MiB; exactly this many bytes are allowed.
inline constexpr std::size_t kRequestBodyLimit = std::size_t{64} << 20;

// The body for the `--data` value: none, all of `stdin_fd` for "@-", the content of a regular
// file for "@PATH" (opened without following a symbolic link, never blocking on a FIFO or a
// device), or the text itself. At most kRequestBodyLimit bytes.
Result<std::optional<std::string>> read_request_body(const std::optional<std::string>& data,
                                                     int stdin_fd = 0);

// Creates `path` as a new file of mode 0600 for writing: never an existing name, never through
// a symbolic link in the last component.
Result<UniqueFd> create_output_file(const std::string& path);

// Writes the whole answer into the output file and flushes it to stable storage.
Result<void> finish_output_file(const UniqueFd& file, std::string_view bytes);

}  // namespace keplux
