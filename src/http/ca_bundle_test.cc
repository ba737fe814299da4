#include "http/ca_bundle.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace keplux {
namespace {

// Every certificate in a PEM text, each in its DER form.
std::vector<std::string> certificates_in(std::string_view pem) {
  std::vector<std::string> out;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return out;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    unsigned char* der = nullptr;
    const int length = i2d_X509(cert, &der);
    if (length > 0) out.emplace_back(reinterpret_cast<char*>(der), static_cast<size_t>(length));
    OPENSSL_free(der);
    X509_free(cert);
  }
  BIO_free(bio);
  return out;
}

// The embedded copy is the whole public root list, in a form OpenSSL reads certificate by
// certificate (a truncated or mangled embed would quietly trust fewer roots).
TEST(BuiltInCaBundle, HoldsTheWholePublicRootList) {
  std::string_view bundle = built_in_ca_bundle();
  BIO* bio = BIO_new_mem_buf(bundle.data(), static_cast<int>(bundle.size()));
  ASSERT_NE(bio, nullptr);
  int certificates = 0;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    ++certificates;
    X509_free(cert);
  }
  BIO_free(bio);
  EXPECT_GT(certificates, 100);
  std::size_t markers = 0;
  for (auto at = bundle.find("-----BEGIN CERTIFICATE-----"); at != std::string_view::npos;
       at = bundle.find("-----BEGIN CERTIFICATE-----", at + 1)) {
    ++markers;
  }
  EXPECT_EQ(static_cast<std::size_t>(certificates), markers);
}

}  // namespace
}  // namespace keplux

namespace keplux {
namespace {

// The built-in list is the public one the ca-certificates package ships, and nothing else: an
// authority added to this machine's own store (a company's, a network filter's) must not be
// trusted by a program built here.
TEST(BuiltInCaBundle, IsExactlyThePublicRootAuthorities) {
  const std::filesystem::path dir = "/usr/share/ca-certificates/mozilla";
  if (!std::filesystem::is_directory(dir)) GTEST_SKIP() << dir << " isn't here";
  std::multiset<std::string> shipped;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().extension() != ".crt") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream pem;
    pem << in.rdbuf();
    for (std::string& der : certificates_in(pem.str())) shipped.insert(std::move(der));
  }
  std::vector<std::string> built_in = certificates_in(built_in_ca_bundle());
  EXPECT_EQ(std::multiset<std::string>(built_in.begin(), built_in.end()), shipped);
}

}  // namespace
}  // namespace keplux
