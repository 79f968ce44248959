#include "lib/crypto/certkey.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>

namespace tavmo::crypto {

namespace {

base::Time asn1Time(const ASN1_TIME* t) {
  struct tm tm {};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return base::Time{};
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

}  // namespace

CertKey::~CertKey() {
  X509_free(leaf_);
  sk_X509_pop_free(chain_, X509_free);
  EVP_PKEY_free(key_);
}

base::Result<std::shared_ptr<const CertKey>> CertKey::FromPEM(std::string_view chain_pem, std::string_view key_pem) {
  std::shared_ptr<CertKey> ck(new CertKey());
  ck->chain_ = sk_X509_new_null();
  if (ck->chain_ == nullptr) return base::Fail("x509: out of memory");
  BIO* b = BIO_new_mem_buf(chain_pem.data(), static_cast<int>(chain_pem.size()));
  if (b == nullptr) return base::Fail("x509: out of memory");
  for (;;) {
    X509* c = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
    if (c == nullptr) break;
    if (ck->leaf_ == nullptr) {
      ck->leaf_ = c;
    } else if (sk_X509_push(ck->chain_, c) == 0) {
      X509_free(c);
      BIO_free(b);
      return base::Fail("x509: out of memory");
    }
  }
  BIO_free(b);
  ERR_clear_error();
  if (ck->leaf_ == nullptr) return base::Fail("x509: no certificate in the PEM text");
  b = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
  if (b == nullptr) return base::Fail("x509: out of memory");
  ck->key_ = PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  ERR_clear_error();
  if (ck->key_ == nullptr) return base::Fail("x509: no private key in the PEM text");
  if (X509_check_private_key(ck->leaf_, ck->key_) != 1) {
    ERR_clear_error();
    return base::Fail(base::Error(kErrKeyMismatch));
  }
  ck->not_before_ = asn1Time(X509_get0_notBefore(ck->leaf_));
  ck->not_after_ = asn1Time(X509_get0_notAfter(ck->leaf_));
  return std::shared_ptr<const CertKey>(std::move(ck));
}

bool CertKey::ValidForHost(std::string_view host) const {
  if (host.empty()) return false;
  return X509_check_host(leaf_, host.data(), host.size(), 0, nullptr) == 1;
}

}  // namespace tavmo::crypto
