#include "platform/ascii.h"

#include <gtest/gtest.h>

#include <string>

namespace keplux {
namespace {

// Every byte value, at every position in and around the eight-byte steps, next to plain text
// on both sides: the run ends exactly at the first byte that isn't plain.
TEST(Ascii, PlainRunEndsAtTheFirstByteThatIsNotPlain) {
  const struct {
    char a;
    char b;
  } stops[] = {{'"', '\\'}, {'\0', '\0'}, {'~', ' '}};
  for (const auto& stop : stops) {
    for (int value = 0; value < 256; ++value) {
      const char byte = static_cast<char>(value);
      const bool plain = value >= 0x20 && value <= 0x7E && byte != stop.a && byte != stop.b;
      for (std::size_t at = 0; at < 20; ++at) {
        std::string text(24, 'x');
        text[at] = byte;
        const std::size_t run = plain_ascii_run(text, stop.a, stop.b);
        EXPECT_EQ(run, plain ? text.size() : at) << "byte " << value << " at " << at;
        // A later byte that isn't plain doesn't hide this one.
        text[23] = '\x01';
        EXPECT_EQ(plain_ascii_run(text, stop.a, stop.b), plain ? 23 : at) << value << " " << at;
      }
    }
  }
  EXPECT_EQ(plain_ascii_run("", '"', '\\'), 0u);
}

}  // namespace
}  // namespace keplux
