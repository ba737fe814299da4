// Scanning streamed content for credentials block by block: a credential that straddles two
// blocks is found as surely as one inside a block.
#pragma once

#include <string>
#include <string_view>

namespace keplux {

class CredentialWindow {
 public:
  // The scan carries this many bytes of one block into the test of the next.
  static constexpr size_t kWindow = 128;

  // Tests the new block together with the end of the content seen so far; true on a hit.
  bool found_in(std::string_view block);

 private:
  std::string tail_;  // the last kWindow bytes seen
};

}  // namespace keplux
