// Scanning streamed content for credentials block by block: a credential that straddles two
// blocks is found as surely as one inside a block.
#pragma once

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

namespace keplux {

class CredentialWindow {
 public:
  // The scan carries this many bytes of one block into the test of the next: more than the
  // longest credential the tests recognise.
  static constexpr size_t kWindow = 128;

  // Without a key, blocks are tested for credential-shaped text; with one, for that as well as
  // the key itself (see contains_credential).
  CredentialWindow() = default;
  explicit CredentialWindow(std::string_view own_key)
      : own_key_(std::string(own_key)), window_(std::max(kWindow, own_key.size())) {}

  // Tests the new block together with the end of the content seen so far; true on a hit.
  bool found_in(std::string_view block);

 private:
  bool test(std::string_view text) const;

  std::optional<std::string> own_key_;
  size_t window_ = kWindow;  // a key longer than kWindow widens it
  std::string tail_;         // the last window_ bytes seen
};

}  // namespace keplux
