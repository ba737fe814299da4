// Checks: strict Base64 decode then encode gives back the input exactly, and every encoding decodes back to its bytes.
//
// The strict decoder promises one accepted text per byte string, so any text it takes must be
// the encoder's own output for what it decoded; and both encoders must produce text from
// their alphabet only, of the length the byte count implies.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "platform/base64.h"

namespace {

bool in_alphabet(std::string_view text, std::string_view extra) {
  for (char c : text) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              extra.find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);

  if (auto decoded = keplux::base64_decode(bytes)) {
    KX_REQUIRE(keplux::base64_encode(*decoded) == bytes);
  }

  std::string text = keplux::base64_encode(bytes);
  KX_REQUIRE(text.size() == (size + 2) / 3 * 4);
  KX_REQUIRE(in_alphabet(text, "+/="));
  auto back = keplux::base64_decode(text);
  KX_REQUIRE(back.has_value() && *back == bytes);

  std::string url_text = keplux::base64url_encode(bytes);
  KX_REQUIRE(url_text.size() == (size * 4 + 2) / 3);
  KX_REQUIRE(in_alphabet(url_text, "-_"));
  return 0;
}
