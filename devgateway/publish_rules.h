// What a published site may contain: safe relative paths without private-looking names, and
// no file content that looks like a credential. The gateway applies the same rules the
// command line applies before uploading, so a bundle made any other way meets the same bar.
#pragma once

#include <string>
#include <string_view>

#include "platform/result.h"

namespace keplux::devgw {

// Dot-files (except ".well-known"), *.pem, *.key and a few well-known key/credential files,
// compared in lower case.
bool is_private_name(std::string_view segment);

// A plain relative "/"-separated path with no empty, "." or ".." segment, no private name,
// no backslash and no control character.
Result<std::string> check_publish_path(std::string_view path);

// A PEM private-key begin line, or a 62-byte run shaped like a management key.
bool looks_like_credential(std::string_view text);

// Scans a file block by block, keeping the tail of the previous block so that a credential
// split across two blocks is still found.
class CredentialScanner {
 public:
  // Returns true once a credential has been seen.
  bool feed(std::string_view block);

 private:
  std::string window_;
  bool found_ = false;
};

}  // namespace keplux::devgw
