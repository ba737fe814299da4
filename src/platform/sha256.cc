#include "platform/sha256.h"

#include <openssl/evp.h>

#include <cstdlib>

#include "platform/ascii.h"

namespace keplux {
namespace {

// EVP only fails here on allocation failure or a broken OpenSSL install; neither leaves
// anything sensible to do, and a wrong digest must never be returned instead.
void check(int ok) {
  if (ok != 1) std::abort();
}

// The algorithm is looked up once. EVP_sha256() is looked up again on every use, under a lock
// that all threads share: a gateway checking a key on every request spent more time there than
// in the hash itself.
const EVP_MD* sha256_md() {
  static EVP_MD* const md = [] {
    EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (fetched == nullptr) std::abort();
    return fetched;
  }();
  return md;
}

}  // namespace

void Sha256::Free::operator()(evp_md_ctx_st* ctx) const { EVP_MD_CTX_free(ctx); }

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_) std::abort();
  check(EVP_DigestInit_ex(ctx_.get(), sha256_md(), nullptr));
}

Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
Sha256::~Sha256() = default;

void Sha256::update(std::string_view bytes) {
  if (!ctx_) std::abort();  // used after being moved from
  check(EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()));
}

Sha256Digest Sha256::digest() const {
  if (!ctx_) std::abort();
  // Finish a copy so that this hasher keeps its state.
  std::unique_ptr<evp_md_ctx_st, Free> copy(EVP_MD_CTX_new());
  if (!copy) std::abort();
  check(EVP_MD_CTX_copy_ex(copy.get(), ctx_.get()));
  Sha256Digest out{};
  unsigned int length = 0;
  check(EVP_DigestFinal_ex(copy.get(), out.data(), &length));
  if (length != out.size()) std::abort();
  return out;
}

namespace {

std::string to_hex(const Sha256Digest& bytes) {
  return lower_hex(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace

std::string Sha256::hex() const { return to_hex(digest()); }

std::string sha256_hex(std::string_view bytes) { return to_hex(sha256_digest(bytes)); }

Sha256Digest sha256_digest(std::string_view bytes) {
  Sha256Digest out{};
  unsigned int length = 0;
  check(EVP_Digest(bytes.data(), bytes.size(), out.data(), &length, sha256_md(), nullptr));
  if (length != out.size()) std::abort();
  return out;
}

bool is_sha256_hex(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

}  // namespace keplux
