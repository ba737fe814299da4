/*
 * Tests the exact shape of management keys, digest matching, host-name round trips and strict
 * Base64 decoding.
 */
#include "keys.h"

#include <gtest/gtest.h>

#include "platform/base64.h"
#include "publish_rules.h"

namespace keplux::devgw {
namespace {

TEST(Keys, ManagementKeyHasTheExactShape) {
  std::string id = new_app_id();
  ASSERT_TRUE(is_app_id(id)) << id;
  std::string key = new_management_key(id);
  // 6 prefix bytes, 12 id characters, 1 dot and 43 Base64 characters for 32 bytes make 62.
  ASSERT_EQ(key.size(), 62u);
  EXPECT_EQ(key.substr(0, 6), "kpx01.");
  EXPECT_EQ(key.substr(6, 12), id);
  EXPECT_EQ(key[18], '.');
  // The command line recognises (and hides) exactly this shape.
  EXPECT_TRUE(looks_like_credential(key));
  // A second key for the same id differs because its 32 bytes are random.
  EXPECT_NE(new_management_key(id), key);
}

TEST(Keys, OnlyTheIssuedKeyMatchesItsDigest) {
  std::string key = new_management_key("abcdefghijkl");
  Sha256Digest digest = key_digest(key);
  // The stored form is the raw digest bytes, which is what key_matches compares.
  std::string stored(reinterpret_cast<const char*>(digest.data()), digest.size());
  EXPECT_TRUE(key_matches(key, stored));
  EXPECT_FALSE(key_matches(key + "x", stored));
  EXPECT_FALSE(key_matches(key.substr(0, 61), stored));
  // A digest one byte short fails the length check.
  EXPECT_FALSE(key_matches(key, stored.substr(1)));
}

TEST(Keys, AppHostRoundTrip) {
  EXPECT_EQ(app_host("abcdefghijkl"), "abcdefghijkl.keplux.app");
  EXPECT_EQ(app_id_from_host("abcdefghijkl.keplux.app"), "abcdefghijkl");
  // Refused in turn: 11 characters, upper case, a wrong suffix, an extra label, an empty id, and
  // the digits 0 and 1, which are outside the alphabet.
  for (const char* bad : {"abcdefghijk.keplux.app", "ABCDEFGHIJKL.keplux.app", "abcdefghijkl.keplux.ap",
                          "x.abcdefghijkl.keplux.app", ".keplux.app", "abcdefghij01.keplux.app"}) {
    EXPECT_EQ(app_id_from_host(bad), "") << bad;
  }
}

TEST(Base64, StrictDecoding) {
  struct Case {
    const char* text;
    const char* decoded;  // null: refused
  };
  // Decoding requires padding and zero stray bits, and it refuses whitespace, padding in the
  // middle and the URL-safe characters.
  const Case cases[] = {{"", ""},           {"aGVsbG8=", "hello"}, {"aGk=", "hi"},
                        {"aA==", "h"},      {"aGVsbG8", nullptr},  {"aGk", nullptr},
                        {"aGl=", nullptr},  // stray bits
                        {"aB==", nullptr},  {"a===", nullptr},     {"aG k", nullptr},
                        {"aGk=aGk=", nullptr}, {"aGVs\nbG8=", nullptr}, {"-_8=", nullptr}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::optional<std::string> d = base64_decode(c.text);
    if (c.decoded) {
      ASSERT_TRUE(d);
      EXPECT_EQ(*d, c.decoded);
    } else {
      EXPECT_FALSE(d);
    }
  }
  std::string bytes("\x00\xff\xfe\x01\x80", 5);
  EXPECT_EQ(base64_decode(base64_encode(bytes)), bytes);
  EXPECT_EQ(base64url_encode("\xfb\xff"), "-_8");
}

}  // namespace
}  // namespace keplux::devgw
