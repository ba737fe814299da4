#include "http/ca_bundle.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

namespace keplux {
namespace {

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
