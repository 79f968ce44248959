#include "lib/crypto/certkey.h"
#include "lib/crypto/x509.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <string>

namespace tavmo::crypto {
namespace {

TEST(SelfSigned, AServerCertificateForItsNamesWithTheKeyThatSignedIt) {
  SelfSignedRequest req;
  req.Organization = "tavmo";
  req.CommonName = "files.example.test";
  req.DNSNames = {"files.example.test"};
  req.IPs = {"127.0.0.1", "::1"};
  req.NotBefore = base::FromUnixSeconds(1700000000);
  req.NotAfter = base::FromUnixSeconds(2000000000);
  auto pem = SelfSignedP256(req);
  ASSERT_TRUE(pem) << pem.error().message();
  EXPECT_TRUE(pem->Cert.starts_with("-----BEGIN CERTIFICATE-----\n"));
  EXPECT_TRUE(pem->Key.view().starts_with("-----BEGIN EC PRIVATE KEY-----\n")) << pem->Key.view();

  BIO* cb = BIO_new_mem_buf(pem->Cert.data(), static_cast<int>(pem->Cert.size()));
  X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
  BIO_free(cb);
  ASSERT_NE(cert, nullptr);
  BIO* kb = BIO_new_mem_buf(pem->Key.data(), static_cast<int>(pem->Key.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  BIO_free(kb);
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(EVP_PKEY_get_base_id(key), EVP_PKEY_EC);
  EXPECT_EQ(X509_check_private_key(cert, key), 1);
  EXPECT_EQ(X509_verify(cert, key), 1) << "self-signed";
  EXPECT_EQ(X509_check_host(cert, "files.example.test", 0, 0, nullptr), 1);
  EXPECT_EQ(X509_check_ip_asc(cert, "127.0.0.1", 0), 1);
  EXPECT_EQ(X509_check_ip_asc(cert, "::1", 0), 1);
  EXPECT_EQ(X509_check_ca(cert), 0) << "not a certificate authority";
  EXPECT_TRUE(X509_get_extended_key_usage(cert) & XKU_SSL_SERVER);
  EXPECT_EQ(ASN1_TIME_cmp_time_t(X509_get0_notBefore(cert), 1700000000), 0);
  EXPECT_EQ(ASN1_TIME_cmp_time_t(X509_get0_notAfter(cert), 2000000000), 0);
  char org[64] = {0};
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_organizationName, org, sizeof org);
  EXPECT_STREQ(org, "tavmo");

  auto again = SelfSignedP256(req);
  ASSERT_TRUE(again);
  EXPECT_NE(again->Cert, pem->Cert) << "a new key and serial each time";
  EXPECT_FALSE(SelfSignedP256(SelfSignedRequest{"o", "c", {}, {"not-an-ip"}, req.NotBefore, req.NotAfter}));
  X509_free(cert);
  EVP_PKEY_free(key);
}

// A chain and key read back for handshakes: times and names from the leaf,
// intermediates kept in order, a key of another certificate refused.
TEST(CertKey, FromPEM) {
  auto at = [](int64_t s) { return std::chrono::system_clock::from_time_t(s); };
  SelfSignedRequest req{"o", "a.test", {"a.test", "*.b.test"}, {}, at(1700000000), at(2000000000)};
  auto a = SelfSignedP256(req);
  auto b = SelfSignedP256(req);
  ASSERT_TRUE(a && b);
  auto ck = CertKey::FromPEM(a->Cert + b->Cert, a->Key.view());
  ASSERT_TRUE(ck) << ck.error().message();
  EXPECT_EQ((*ck)->NotBefore(), at(1700000000));
  EXPECT_EQ((*ck)->NotAfter(), at(2000000000));
  EXPECT_EQ(sk_X509_num((*ck)->Chain()), 1);
  EXPECT_TRUE((*ck)->ValidForHost("a.test"));
  EXPECT_TRUE((*ck)->ValidForHost("x.b.test"));
  EXPECT_FALSE((*ck)->ValidForHost("c.test"));
  EXPECT_FALSE((*ck)->ValidForHost(""));

  auto mismatch = CertKey::FromPEM(a->Cert, b->Key.view());
  ASSERT_FALSE(mismatch);
  EXPECT_TRUE(base::Is(mismatch.error(), kErrKeyMismatch));
  EXPECT_FALSE(CertKey::FromPEM("not pem", a->Key.view()));
  EXPECT_FALSE(CertKey::FromPEM(a->Cert, "not pem"));
}

}  // namespace
}  // namespace tavmo::crypto
