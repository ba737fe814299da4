// Bodies compressed as a server sends them under Content-Encoding gzip or deflate.
#pragma once

#include <string>
#include <string_view>

namespace keplux::test {

// kZlib is deflate as HTTP defines it; kRaw is the bare deflate some servers send instead.
enum class Wrap { kGzip, kZlib, kRaw };

std::string compressed(std::string_view text, Wrap wrap);

}  // namespace keplux::test
