// SHA-256 over OpenSSL's EVP interface: an incremental hasher for streamed data (archives,
// uploads) and a one-call helper for whole strings.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace keplux {

using Sha256Digest = std::array<unsigned char, 32>;

class Sha256 {
 public:
  Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  ~Sha256();

  void update(std::string_view bytes);
  // The digest of everything given so far as 64 lower-case hex digits. The hasher can go on
  // taking data afterwards; later calls cover all of it.
  std::string hex() const;
  // The same digest as raw bytes.
  Sha256Digest digest() const;

 private:
  struct Free {
    void operator()(evp_md_ctx_st* ctx) const;
  };
  std::unique_ptr<evp_md_ctx_st, Free> ctx_;
};

std::string sha256_hex(std::string_view bytes);
Sha256Digest sha256_digest(std::string_view bytes);

// True for exactly 64 hexadecimal digits of either case.
bool is_sha256_hex(std::string_view text);

}  // namespace keplux
