#include "secrets/credential_window.h"

#include <gtest/gtest.h>

#include <string>

namespace keplux {
namespace {

const std::string kKey = "kpx01.abcdefghij23.AbCdEfGhIjKlMnOpQrStUvWxYz0123456789-_abcde";

// Feeds `text` in blocks of `block` bytes; true when a block reports a hit.
bool found_in_blocks(CredentialWindow window, const std::string& text, size_t block) {
  for (size_t at = 0; at < text.size(); at += block) {
    if (window.found_in(std::string_view(text).substr(at, block))) return true;
  }
  return false;
}

// Every place a credential can sit relative to the block seams: inside the first block, across
// the first seam, across a later one, split over several short blocks.
TEST(CredentialWindow, FindsACredentialWhereverTheSeamsFall) {
  const std::string pem = "-----BEGIN PRIVATE KEY-----";
  const std::string own = "own-key-" + std::string(150, 'q');  // longer than the window
  struct Case {
    std::string name;
    std::string credential;
    bool with_own_key;
  } cases[] = {
      {"private key line", pem, false},
      {"key-shaped run", kKey, false},
      {"the app's own key", own, true},
  };
  for (const Case& c : cases) {
    for (size_t block : {7u, 64u, 128u, 300u, 4096u}) {
      for (size_t lead : {0u, 1u, 100u, 127u, 128u, 290u, 295u, 4090u, 8190u}) {
        std::string text = std::string(lead, 'x') + c.credential + std::string(50, 'y');
        CredentialWindow window = c.with_own_key ? CredentialWindow(own) : CredentialWindow();
        EXPECT_TRUE(found_in_blocks(window, text, block))
            << c.name << ", blocks of " << block << ", after " << lead << " bytes";
      }
    }
  }
  // Text near a credential, but none: nothing is found.
  EXPECT_FALSE(found_in_blocks(CredentialWindow(), std::string(5000, 'x') + "-----BEGIN CERT", 64));
  EXPECT_FALSE(found_in_blocks(CredentialWindow(own), std::string(5000, 'q'), 64));
}

}  // namespace
}  // namespace keplux
