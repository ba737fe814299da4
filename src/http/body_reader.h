// The bounded body reader: a response body is read into memory up to a limit, one byte past
// it at most, and refused when it is longer.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace keplux {

// A limit and the two sentences reported against it.
struct BodyLimit {
  std::size_t max_bytes = 0;             // the longest body accepted
  std::string_view too_large_message;    // more than max_bytes arrived (or were declared)
  std::string_view read_failed_message;  // the body broke off, or the time-out ran out
  // Refuse before reading when the response declares a Content-Length above max_bytes.
  bool refuse_declared_length = false;
};

inline constexpr std::size_t kApiBodyLimitBytes = 65536;
inline constexpr std::string_view kBodyTooLargeMessage =
    "The API response was larger than expected";
inline constexpr std::string_view kBodyReadFailedMessage =
    "Couldn't finish reading the API response";

// The reader every gateway reply goes through: 64 KiB, exactly 65,536 bytes accepted.
inline constexpr BodyLimit kApiBodyLimit{kApiBodyLimitBytes, kBodyTooLargeMessage,
                                         kBodyReadFailedMessage, false};

// Collects a body as it streams in, keeping at most max_bytes + 1 bytes.
class BodyCollector {
 public:
  explicit BodyCollector(std::size_t max_bytes) : max_bytes_(max_bytes) {}

  // Adds a piece; false once more than max_bytes have arrived, so the transfer can stop.
  bool append(std::string_view piece);

  bool over_limit() const { return bytes_.size() > max_bytes_; }
  std::string& bytes() { return bytes_; }

 private:
  std::size_t max_bytes_;
  std::string bytes_;
};

}  // namespace keplux
