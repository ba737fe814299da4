#include "platform/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace keplux {
namespace {

// Long ASCII runs are skipped several bytes at a time, so every sequence is tried at each
// position around and across those steps, and at the very end of the text.
TEST(Utf8, EverySequenceIsJudgedWhereverItFalls) {
  const struct {
    std::string bytes;
    bool valid;
  } sequences[] = {
      {"a", true},
      {"\x7f", true},
      {"\xc3\xa9", true},
      {"\xe2\x82\xac", true},
      {"\xf0\x9f\x98\x80", true},
      {"\xf4\x8f\xbf\xbf", true},
      {"\x80", false},
      {"\xff", false},
      {"\xc3", false},
      {"\xe2\x82", false},
      {"\xf0\x9f\x98", false},
      {"\xc0\x80", false},
      {"\xe0\x80\xaf", false},
      {"\xed\xa0\x80", false},
      {"\xf4\x90\x80\x80", false},
      {"\xc3\x28", false},
  };
  for (const auto& s : sequences) {
    for (std::size_t before = 0; before <= 17; ++before) {
      for (std::size_t after : {0, 1, 7, 8, 9}) {
        const std::string text = std::string(before, 'x') + s.bytes + std::string(after, 'y');
        EXPECT_EQ(is_valid_utf8(text), s.valid)
            << "before " << before << ", after " << after << ", bytes " << testing::PrintToString(s.bytes);
      }
    }
  }
  EXPECT_TRUE(is_valid_utf8(""));
  EXPECT_TRUE(is_valid_utf8(std::string(1000, 'z') + "\xc3\xa9" + std::string(1000, 'z')));
}

}  // namespace
}  // namespace keplux
