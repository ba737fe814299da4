// Which relative paths may leave the machine: plain names only, nothing that looks private
// (dot-files, key files, credential files). Pure functions over text.
#pragma once

#include <string>
#include <string_view>

#include "platform/result.h"

namespace keplux {

// True for a single path segment that looks private once lower-cased: a dot-file other than
// ".well-known", a name ending in ".pem" or ".key", or one of the well-known credential files.
bool is_private_name(std::string_view segment);

// Accepts a "/"-separated relative UTF-8 path whose every segment is a plain, non-private name
// and returns it unchanged; otherwise "Unsafe file path" or "That path is private or unsafe to
// publish".
Result<std::string> check_publish_path(std::string_view path);

}  // namespace keplux
