#include "publish/credential_window.h"

#include "secrets/credential.h"

namespace keplux {

// Equivalent to testing the kept tail with the whole block appended, without copying the block:
// a match inside the block is found by the first test, and one that starts in the tail ends
// within kWindow bytes of the seam, so the seam test sees all of it.
bool CredentialWindow::found_in(std::string_view block) {
  if (looks_like_credential(block)) return true;
  std::string seam = tail_;
  seam.append(block.substr(0, kWindow));
  if (looks_like_credential(seam)) return true;
  if (seam.size() > kWindow) {
    tail_.assign(block.size() >= kWindow ? block.substr(block.size() - kWindow)
                                         : std::string_view(seam).substr(seam.size() - kWindow));
  } else {
    tail_ = std::move(seam);
  }
  return false;
}

}  // namespace keplux
