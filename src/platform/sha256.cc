#include "platform/sha256.h"

#include <openssl/evp.h>

#include <cstdlib>

namespace keplux {
namespace {

// EVP only fails here on allocation failure or a broken OpenSSL install; neither leaves
// anything sensible to do, and a wrong digest must never be returned instead.
void check(int ok) {
  if (ok != 1) std::abort();
}

}  // namespace

void Sha256::Free::operator()(evp_md_ctx_st* ctx) const { EVP_MD_CTX_free(ctx); }

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_) std::abort();
  check(EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr));
}

Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
Sha256::~Sha256() = default;

void Sha256::update(std::string_view bytes) {
  if (!ctx_) std::abort();  // used after being moved from
  check(EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()));
}

std::string Sha256::hex() const {
  if (!ctx_) std::abort();
  // Finish a copy so that this hasher keeps its state.
  std::unique_ptr<evp_md_ctx_st, Free> copy(EVP_MD_CTX_new());
  if (!copy) std::abort();
  check(EVP_MD_CTX_copy_ex(copy.get(), ctx_.get()));
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  check(EVP_DigestFinal_ex(copy.get(), digest, &length));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xf];
  }
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  Sha256 hasher;
  hasher.update(bytes);
  return hasher.hex();
}

}  // namespace keplux
