#include "lib/crypto/keygen.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <string>

namespace tavmo::crypto {
namespace {

// The key a PEM text holds, read back by OpenSSL; null when it does not parse.
EVP_PKEY* readPEM(const Secret& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return key;
}

TEST(KeyGen, NewKeysInTheirPEMFormsAndNeverTwiceTheSame) {
  auto ed = GenerateEd25519PEM();
  ASSERT_TRUE(ed) << ed.error().message();
  EXPECT_TRUE(ed->view().starts_with("-----BEGIN PRIVATE KEY-----\n")) << "PKCS#8";
  EVP_PKEY* k = readPEM(*ed);
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(EVP_PKEY_get_base_id(k), EVP_PKEY_ED25519);
  EVP_PKEY_free(k);
  EXPECT_FALSE(*GenerateEd25519PEM() == *ed);

  auto rsa = GenerateRSAPEM(2048);
  ASSERT_TRUE(rsa) << rsa.error().message();
  EXPECT_TRUE(rsa->view().starts_with("-----BEGIN RSA PRIVATE KEY-----\n")) << "PKCS#1";
  k = readPEM(*rsa);
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(EVP_PKEY_get_base_id(k), EVP_PKEY_RSA);
  EXPECT_EQ(EVP_PKEY_get_bits(k), 2048);
  EVP_PKEY_free(k);
}

}  // namespace
}  // namespace tavmo::crypto
