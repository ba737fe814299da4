// SHA-256 over bytes and streams, as lower-case hex or raw bytes (OpenSSL EVP underneath).
#pragma once

#include <array>
#include <memory>
#include <string>
#include <string_view>

namespace keplux::devgw {

using Sha256Bytes = std::array<unsigned char, 32>;

// Incremental hashing for files and request bodies that are never held whole.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view bytes);
  Sha256Bytes finish();
  std::string finish_hex();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

Sha256Bytes sha256(std::string_view bytes);
std::string sha256_hex(std::string_view bytes);
std::string to_hex(const unsigned char* data, size_t size);

// True for exactly 64 hexadecimal digits of either case.
bool is_sha256_hex(std::string_view text);

}  // namespace keplux::devgw
