#include "http/ca_bundle.h"

// The bundle (put together by the build, see CMakeLists.txt) is pulled into the object file by
// the assembler, byte for byte.
#ifndef KEPLUX_CA_BUNDLE
#error "KEPLUX_CA_BUNDLE must name the PEM bundle of root authorities to build in"
#endif

asm(R"(
    .section .rodata.keplux_ca_bundle,"a",@progbits
    .balign 16
    .local keplux_ca_bundle_begin
    .type keplux_ca_bundle_begin, @object
keplux_ca_bundle_begin:
    .incbin ")" KEPLUX_CA_BUNDLE R"("
    .local keplux_ca_bundle_end
keplux_ca_bundle_end:
    .byte 0
    .size keplux_ca_bundle_begin, . - keplux_ca_bundle_begin
    .previous
)");

// Defined by the block above as local symbols, so only this file can reach them.
extern "C" __attribute__((visibility("hidden"))) const char keplux_ca_bundle_begin[];
extern "C" __attribute__((visibility("hidden"))) const char keplux_ca_bundle_end[];

namespace keplux {

std::string_view built_in_ca_bundle() {
  return std::string_view(keplux_ca_bundle_begin,
                          static_cast<std::size_t>(keplux_ca_bundle_end - keplux_ca_bundle_begin));
}

}  // namespace keplux
