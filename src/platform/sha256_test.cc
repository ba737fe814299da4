/*
 * Checks the SHA-256 wrappers against the known digests in kVectors: the one-call helper, the
 * incremental hasher fed in pieces of several sizes, and that hex() leaves the hasher usable,
 * including after a move.
 */
#include "platform/sha256.h"

#include <gtest/gtest.h>

namespace keplux {
namespace {

struct Vector {
  std::string input;
  const char* hex;
};

// FIPS 180-2 examples plus the empty string.
const Vector kVectors[] = {
    {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
};

TEST(Sha256, KnownVectors) {
  for (const auto& v : kVectors) {
    EXPECT_EQ(sha256_hex(v.input), v.hex);
  }
}

TEST(Sha256, IncrementalUpdatesMatchOneCall) {
  for (const auto& v : kVectors) {
    // Sizes below, at and above the 64-byte block make updates split and straddle block
    // boundaries; substr shortens the last piece to what is left.
    for (std::size_t piece : {1u, 7u, 64u, 4096u}) {
      Sha256 hasher;
      for (std::size_t i = 0; i < v.input.size(); i += piece) {
        hasher.update(std::string_view(v.input).substr(i, piece));
      }
      EXPECT_EQ(hasher.hex(), v.hex) << "pieces of " << piece;
    }
  }
}

TEST(Sha256, HexDoesNotEndTheStream) {
  Sha256 hasher;
  hasher.update("ab");
  EXPECT_EQ(hasher.hex(), sha256_hex("ab"));
  hasher.update("c");
  EXPECT_EQ(hasher.hex(), kVectors[1].hex);
  Sha256 moved = std::move(hasher);
  // An empty update on the moved-to hasher must change nothing.
  moved.update("");
  EXPECT_EQ(moved.hex(), kVectors[1].hex);
}

}  // namespace
}  // namespace keplux
