/*
 * Compresses text in one deflate call at level 9, with the window-bits argument choosing the
 * wrapper: 16+MAX_WBITS for gzip, MAX_WBITS for zlib, and a negative value for raw deflate.
 */
#include "support/compressed.h"

#include <zlib.h>

#include <gtest/gtest.h>

namespace keplux::test {

std::string compressed(std::string_view text, Wrap wrap) {
  z_stream z{};
  const int bits = wrap == Wrap::kGzip ? 16 + MAX_WBITS : wrap == Wrap::kZlib ? MAX_WBITS : -MAX_WBITS;
  EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, bits, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // deflateBound sizes the buffer so a single Z_FINISH call fits. The string is then cut to
  // total_out.
  std::string out(deflateBound(&z, static_cast<uLong>(text.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

}  // namespace keplux::test
