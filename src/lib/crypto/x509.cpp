#include "lib/crypto/x509.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

#include "lib/crypto/sslerror.h"

namespace tavmo::crypto {

namespace {

template <class T, void (*F)(T*)>
struct freer {
  void operator()(T* p) const { F(p); }
};
using pkeyPtr = std::unique_ptr<EVP_PKEY, freer<EVP_PKEY, EVP_PKEY_free>>;
using certPtr = std::unique_ptr<X509, freer<X509, X509_free>>;
using bioPtr = std::unique_ptr<BIO, freer<BIO, BIO_free_all>>;
using namesPtr = std::unique_ptr<GENERAL_NAMES, freer<GENERAL_NAMES, GENERAL_NAMES_free>>;

bool addExt(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

bool addName(GENERAL_NAMES* names, int type, ASN1_STRING* value) {
  GENERAL_NAME* n = GENERAL_NAME_new();
  if (n == nullptr) {
    ASN1_STRING_free(value);
    return false;
  }
  GENERAL_NAME_set0_value(n, type, value);
  if (sk_GENERAL_NAME_push(names, n) == 0) {
    GENERAL_NAME_free(n);
    return false;
  }
  return true;
}

base::Status altNames(X509* cert, const SelfSignedRequest& req) {
  namesPtr names(GENERAL_NAMES_new());
  if (!names) return base::Fail(OpenSSLError("x509: names"));
  for (const auto& dns : req.DNSNames) {
    ASN1_IA5STRING* s = ASN1_IA5STRING_new();
    if (s == nullptr || ASN1_STRING_set(s, dns.data(), static_cast<int>(dns.size())) != 1 ||
        !addName(names.get(), GEN_DNS, s)) {
      return base::Fail(OpenSSLError("x509: dns name"));
    }
  }
  for (const auto& ip : req.IPs) {
    unsigned char raw[16];
    int len = 0;
    if (::inet_pton(AF_INET, ip.c_str(), raw) == 1) {
      len = 4;
    } else if (::inet_pton(AF_INET6, ip.c_str(), raw) == 1) {
      len = 16;
    } else {
      return base::Fail(base::Errorf("x509: not an IP address: {}", ip));
    }
    ASN1_OCTET_STRING* s = ASN1_OCTET_STRING_new();
    if (s == nullptr || ASN1_OCTET_STRING_set(s, raw, len) != 1 || !addName(names.get(), GEN_IPADD, s)) {
      return base::Fail(OpenSSLError("x509: ip address"));
    }
  }
  if (sk_GENERAL_NAME_num(names.get()) == 0) return base::Ok();
  if (X509_add1_ext_i2d(cert, NID_subject_alt_name, names.get(), 0, 0) != 1) {
    return base::Fail(OpenSSLError("x509: subject alternative names"));
  }
  return base::Ok();
}

}  // namespace

base::Result<CertPEM> SelfSignedP256(const SelfSignedRequest& req) {
  pkeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return base::Fail(OpenSSLError("x509: generate key"));
  certPtr cert(X509_new());
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1) return base::Fail(OpenSSLError("x509: certificate"));

  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return base::Fail(OpenSSLError("x509: serial"));
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  ASN1_INTEGER* sn = bn ? BN_to_ASN1_INTEGER(bn, nullptr) : nullptr;
  BN_free(bn);
  if (sn == nullptr) return base::Fail(OpenSSLError("x509: serial"));
  int set = X509_set_serialNumber(cert.get(), sn);
  ASN1_INTEGER_free(sn);
  if (set != 1) return base::Fail(OpenSSLError("x509: serial"));

  if (ASN1_TIME_set(X509_getm_notBefore(cert.get()), static_cast<time_t>(base::UnixSeconds(req.NotBefore))) == nullptr ||
      ASN1_TIME_set(X509_getm_notAfter(cert.get()), static_cast<time_t>(base::UnixSeconds(req.NotAfter))) == nullptr) {
    return base::Fail(OpenSSLError("x509: validity"));
  }
  X509_NAME* name = X509_get_subject_name(cert.get());
  auto field = [&](const char* f, const std::string& v) {
    return v.empty() || X509_NAME_add_entry_by_txt(name, f, MBSTRING_UTF8,
                                                   reinterpret_cast<const unsigned char*>(v.data()),
                                                   static_cast<int>(v.size()), -1, 0) == 1;
  };
  if (!field("O", req.Organization) || !field("CN", req.CommonName)) return base::Fail(OpenSSLError("x509: subject"));
  if (X509_set_issuer_name(cert.get(), name) != 1 || X509_set_pubkey(cert.get(), key.get()) != 1) {
    return base::Fail(OpenSSLError("x509: issuer"));
  }
  if (!addExt(cert.get(), NID_basic_constraints, "critical,CA:FALSE") ||
      !addExt(cert.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment,keyCertSign") ||
      !addExt(cert.get(), NID_ext_key_usage, "serverAuth")) {
    return base::Fail(OpenSSLError("x509: extensions"));
  }
  TRY(altNames(cert.get(), req));
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) return base::Fail(OpenSSLError("x509: sign"));

  CertPEM out;
  bioPtr cb(BIO_new(BIO_s_mem()));
  if (!cb || PEM_write_bio_X509(cb.get(), cert.get()) != 1) return base::Fail(OpenSSLError("x509: encode certificate"));
  char* data = nullptr;
  long n = BIO_get_mem_data(cb.get(), &data);
  out.Cert.assign(data, static_cast<size_t>(n));

  bioPtr kb(BIO_new(BIO_s_secmem()));
  if (!kb) kb.reset(BIO_new(BIO_s_mem()));
  // The traditional form of an EC key is SEC 1 ("EC PRIVATE KEY").
  if (!kb || PEM_write_bio_PrivateKey_traditional(kb.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return base::Fail(OpenSSLError("x509: encode key"));
  }
  n = BIO_get_mem_data(kb.get(), &data);
  out.Key = Secret(std::string_view(data, static_cast<size_t>(n)));
  return out;
}

}  // namespace tavmo::crypto
