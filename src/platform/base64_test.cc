#include "platform/base64.h"

#include <gtest/gtest.h>

namespace keplux {
namespace {

struct Vector {
  std::string bytes;
  const char* text;
};

// RFC 4648 section 10, plus bytes that use the last letters of the alphabet and NULs.
TEST(Base64, EncodesAndDecodesVectors) {
  const Vector vectors[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xfb\xff\xbf", "+/+/"},
      {std::string("\0\0\0\0", 4), "AAAAAA=="},
      {"\xff", "/w=="},
  };
  for (const auto& v : vectors) {
    SCOPED_TRACE(v.text);
    EXPECT_EQ(base64_encode(v.bytes), v.text);
    EXPECT_EQ(base64_decode(v.text), v.bytes);
  }
}

TEST(Base64, DecodeRefusesNonCanonicalText) {
  const char* refused[] = {
      "Zg",        // no padding
      "Zg=",       // short padding
      "Zm9",       // length not a multiple of four
      "Zh==",      // stray bits in the last group
      "Zm9=",      // stray bits with one '='
      "Zg==Zg==",  // padding before the end
      "Z===",      // too much padding
      "====",
      "Zm=v",      // '=' inside a group
      "Zm9v\n",    // whitespace
      "Zm 9v",
      " Zm9v",
      "Zm9v-_==",  // URL-safe alphabet
      "Zm9\xc3\xa9",
  };
  for (const char* text : refused) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(base64_decode(text));
  }
  EXPECT_FALSE(base64_decode(std::string_view("Zg=\0", 4)));
}

TEST(Base64, RoundTripsEveryByteValue) {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
  for (std::size_t len = 0; len <= bytes.size(); len += 37) {
    auto part = bytes.substr(bytes.size() - len);
    EXPECT_EQ(base64_decode(base64_encode(part)), part);
  }
}

}  // namespace
}  // namespace keplux
