#include "secrets/credential_window.h"

#include "secrets/credential.h"

namespace keplux {

// Equivalent to testing the kept tail with the whole block appended, without copying the block:
// a match inside the block is found by the first test, and one that starts in the tail ends
// within the window's length of the seam, so the seam test sees all of it.
bool CredentialWindow::found_in(std::string_view block) {
  if (test(block)) return true;
  std::string seam = tail_;
  seam.append(block.substr(0, window_));
  if (test(seam)) return true;
  if (block.size() >= window_) {
    tail_.assign(block.substr(block.size() - window_));
  } else {
    // The seam then holds the old tail and the whole block.
    tail_ = std::move(seam);
    if (tail_.size() > window_) tail_.erase(0, tail_.size() - window_);
  }
  return false;
}

bool CredentialWindow::test(std::string_view text) const {
  return own_key_ ? contains_credential(text, *own_key_) : looks_like_credential(text);
}

}  // namespace keplux
