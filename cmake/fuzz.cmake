# Flags for the libFuzzer build (the `fuzz` preset). Every library gets coverage feedback and
# the sanitizers; only the targets in fuzz/ link libFuzzer's main.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "KEPLUX_FUZZ needs clang (libFuzzer); configure with the fuzz preset")
endif()
# libstdc++ 12 hides std::expected unless the compiler announces C++20 concepts in full. clang 16
# implements what <expected> relies on (conditionally trivial special members) but still
# reports the older value, so the fuzz build states it.
if(CMAKE_CXX_COMPILER_VERSION VERSION_LESS 16)
  message(FATAL_ERROR "KEPLUX_FUZZ needs clang 16 or later for std::expected")
endif()
add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-D__cpp_concepts=202002L>
                    $<$<COMPILE_LANGUAGE:CXX>:-Wno-macro-redefined>)
add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                    -fno-sanitize-recover=undefined)
add_link_options(-fsanitize=address,undefined)
