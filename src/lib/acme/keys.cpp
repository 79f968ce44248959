#include "lib/acme/keys.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "base/strings.h"
#include "lib/crypto/hash.h"
#include "lib/crypto/sslerror.h"

namespace tavmo::acme {

namespace {

EVP_PKEY* pk(const Key& k) { return static_cast<EVP_PKEY*>(k.native()); }

bool addSAN(X509* cert, std::string_view host) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  std::string value = "DNS:" + std::string(host);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, value.c_str());
  if (ext == nullptr) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// A host name as ACME identifiers and certificates take it: letters,
// digits, hyphens and dots only (no commas to smuggle more names in).
bool plainHost(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  for (char c : host)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.')) return false;
  return true;
}

}  // namespace

Key::Key(crypto::P256Key k)
    : key_(std::move(k)),
      x_(base::Base64RawURLEncode(key_.PublicPoint().substr(1, 32))),
      y_(base::Base64RawURLEncode(key_.PublicPoint().substr(33, 32))) {}

base::Result<std::shared_ptr<const Key>> Key::Generate() {
  auto k = crypto::P256Key::Generate();
  if (!k) return base::Fail(base::Wrap(k.error(), "acme: new key"));
  return std::shared_ptr<const Key>(new Key(std::move(*k)));
}

base::Result<std::shared_ptr<const Key>> Key::FromPEM(std::string_view pem) {
  auto k = crypto::P256Key::FromPEM(pem);
  if (!k) {
    if (base::Is(k.error(), crypto::kErrNotEC) || base::Is(k.error(), crypto::kErrNotP256)) {
      return base::Fail("acme: the key is not a P-256 key");
    }
    return base::Fail(base::Wrap(k.error(), "acme: read key"));
  }
  return std::shared_ptr<const Key>(new Key(std::move(*k)));
}

base::Result<crypto::Secret> Key::PEM() const {
  auto pem = key_.PEM();
  if (!pem) return base::Fail(base::Wrap(pem.error(), "acme: write key"));
  return std::move(*pem);
}

std::string Key::JWK() const {
  return R"({"crv":"P-256","kty":"EC","x":")" + x_ + R"(","y":")" + y_ + R"("})";
}

std::string Key::Thumbprint() const { return base::Base64RawURLEncode(crypto::Sha256(JWK())); }

base::Result<std::string> Key::Sign(std::string_view data) const {
  auto sig = key_.Sign(data);
  if (!sig) return base::Fail(base::Wrap(sig.error(), "acme: sign"));
  return std::move(*sig);
}

base::Result<std::string> CertificateRequest(const Key& key, std::string_view host) {
  if (!plainHost(host)) return base::Fail(base::Errorf("acme: {} is not a host name", base::Quote(host)));
  X509_REQ* req = X509_REQ_new();
  if (req == nullptr) return base::Fail("acme: out of memory");
  std::string der;
  X509_NAME* name = X509_REQ_get_subject_name(req);
  std::string cn(host);
  STACK_OF(X509_EXTENSION)* exts = sk_X509_EXTENSION_new_null();
  std::string san = "DNS:" + cn;
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, san.c_str());
  bool ok = exts != nullptr && ext != nullptr && sk_X509_EXTENSION_push(exts, ext) != 0;
  if (!ok) X509_EXTENSION_free(ext);
  ok = ok && X509_REQ_set_version(req, 0) == 1 &&
       X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1,
                                  -1, 0) == 1 &&
       X509_REQ_add_extensions(req, exts) == 1 && X509_REQ_set_pubkey(req, pk(key)) == 1 &&
       X509_REQ_sign(req, pk(key), EVP_sha256()) > 0;
  sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  if (ok) {
    int n = i2d_X509_REQ(req, nullptr);
    if (n > 0) {
      der.resize(static_cast<size_t>(n));
      unsigned char* p = reinterpret_cast<unsigned char*>(der.data());
      ok = i2d_X509_REQ(req, &p) == n;
    } else {
      ok = false;
    }
  }
  X509_REQ_free(req);
  if (!ok) return base::Fail(crypto::OpenSSLError("acme: certificate request"));
  return der;
}

base::Result<PEMPair> ALPNChallengeCert(std::string_view host, std::string_view key_authorization) {
  if (!plainHost(host)) return base::Fail(base::Errorf("acme: {} is not a host name", base::Quote(host)));
  auto key = TRY(Key::Generate());
  X509* cert = X509_new();
  if (cert == nullptr) return base::Fail("acme: out of memory");
  std::string digest = crypto::Sha256(key_authorization);
  // extnValue holds the DER of the acmeIdentifier, itself an OCTET STRING.
  std::string inner = std::string("\x04\x20", 2) + digest;
  ASN1_OCTET_STRING* value = ASN1_OCTET_STRING_new();
  ASN1_OBJECT* oid = OBJ_txt2obj("1.3.6.1.5.5.7.1.31", 1);
  unsigned char serial[16];
  bool ok = value != nullptr && oid != nullptr && RAND_bytes(serial, sizeof serial) == 1;
  serial[0] &= 0x7f;
  BIGNUM* sn = ok ? BN_bin2bn(serial, sizeof serial, nullptr) : nullptr;
  ok = ok && sn != nullptr && BN_to_ASN1_INTEGER(sn, X509_get_serialNumber(cert)) != nullptr;
  BN_free(sn);
  ok = ok && ASN1_OCTET_STRING_set(value, reinterpret_cast<const unsigned char*>(inner.data()),
                                   static_cast<int>(inner.size())) == 1;
  X509_EXTENSION* ext = ok ? X509_EXTENSION_create_by_OBJ(nullptr, oid, 1, value) : nullptr;
  ok = ok && ext != nullptr && X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  ASN1_OCTET_STRING_free(value);
  ASN1_OBJECT_free(oid);
  std::string cn(host);
  X509_NAME* name = X509_get_subject_name(cert);
  ok = ok && X509_set_version(cert, 2) == 1 &&
       X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1,
                                  -1, 0) == 1 &&
       X509_set_issuer_name(cert, name) == 1 && X509_gmtime_adj(X509_getm_notBefore(cert), -3600) != nullptr &&
       X509_gmtime_adj(X509_getm_notAfter(cert), 7 * 24 * 3600) != nullptr && addSAN(cert, host) &&
       X509_set_pubkey(cert, pk(*key)) == 1 && X509_sign(cert, pk(*key), EVP_sha256()) > 0;
  PEMPair out;
  if (ok) {
    BIO* b = BIO_new(BIO_s_mem());
    ok = b != nullptr && PEM_write_bio_X509(b, cert) == 1;
    if (ok) {
      char* data = nullptr;
      long n = BIO_get_mem_data(b, &data);
      out.chain.assign(data, static_cast<size_t>(n));
    }
    BIO_free(b);
  }
  X509_free(cert);
  if (!ok) return base::Fail(crypto::OpenSSLError("acme: challenge certificate"));
  out.key = TRY(key->PEM());
  return out;
}

}  // namespace tavmo::acme
