#include "lib/crypto/certs.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <ctime>

#include "base/strings.h"
#include "lib/crypto/sslerror.h"

namespace tavmo::crypto {

struct PrivateKey::Impl {
  EVP_PKEY* pkey = nullptr;
  ~Impl() { EVP_PKEY_free(pkey); }
};

namespace {

template <class T, void (*F)(T*)>
struct certsFree {
  void operator()(T* p) const { F(p); }
};
using certsX509 = std::unique_ptr<X509, certsFree<X509, X509_free>>;
using certsPKey = std::unique_ptr<EVP_PKEY, certsFree<EVP_PKEY, EVP_PKEY_free>>;
using certsBio = std::unique_ptr<BIO, certsFree<BIO, BIO_free_all>>;

const unsigned char* certsBytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

std::string_view certsTrim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

base::Time certsTime(const ASN1_TIME* t) {
  struct tm tm {};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return base::Time{};
  return base::FromUnixSeconds(static_cast<int64_t>(timegm(&tm)));
}

std::string certsName(const X509_NAME* name) {
  certsBio bio(BIO_new(BIO_s_mem()));
  if (!bio || X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253) < 0) return "";
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

std::string certsSPKI(EVP_PKEY* key) {
  unsigned char* out = nullptr;
  int n = i2d_PUBKEY(key, &out);
  if (n <= 0) return "";
  std::string der(reinterpret_cast<char*>(out), static_cast<size_t>(n));
  OPENSSL_free(out);
  return der;
}

bool certsAddExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// A name attribute as given: UTF8String (PrintableString for a serial
// number), without the name table's length bounds, which would cut a
// common name at 64 characters.
bool certsAddEntry(X509_NAME* name, int nid, const std::string& value) {
  if (value.empty()) return true;
  const int type = nid == NID_serialNumber ? V_ASN1_PRINTABLESTRING : V_ASN1_UTF8STRING;
  return X509_NAME_add_entry_by_NID(name, nid, type, certsBytes(value), static_cast<int>(value.size()), -1, 0) == 1;
}

}  // namespace

std::vector<PEMBlock> PEMBlocks(std::string_view text) {
  std::vector<PEMBlock> out;
  constexpr std::string_view kBegin = "-----BEGIN ", kEnd = "-----END ", kDashes = "-----";
  size_t at = 0;
  while ((at = text.find(kBegin, at)) != std::string_view::npos) {
    size_t typeEnd = text.find(kDashes, at + kBegin.size());
    size_t lineEnd = text.find('\n', at);
    if (typeEnd == std::string_view::npos || (lineEnd != std::string_view::npos && typeEnd > lineEnd)) {
      at += kBegin.size();
      continue;
    }
    PEMBlock b;
    b.Type = std::string(text.substr(at + kBegin.size(), typeEnd - at - kBegin.size()));
    const std::string endLine = std::string(kEnd) + b.Type + std::string(kDashes);
    size_t end = text.find(endLine, typeEnd);
    if (end == std::string_view::npos || lineEnd == std::string_view::npos) break;
    std::string_view body = text.substr(lineEnd + 1, end - lineEnd - 1);
    std::string b64;
    bool headers = true;
    while (!body.empty()) {
      size_t nl = body.find('\n');
      std::string_view line = certsTrim(body.substr(0, nl));
      body = nl == std::string_view::npos ? std::string_view() : body.substr(nl + 1);
      if (headers) {
        size_t colon = line.find(':');
        if (colon != std::string_view::npos) {
          b.Headers.emplace_back(std::string(certsTrim(line.substr(0, colon))),
                                 std::string(certsTrim(line.substr(colon + 1))));
          continue;
        }
        headers = false;
        if (line.empty()) continue;
      }
      b64 += line;
    }
    at = end + endLine.size();
    auto bytes = base::Base64Decode(b64);
    if (!bytes) continue;
    b.Bytes = std::move(*bytes);
    out.push_back(std::move(b));
  }
  return out;
}

std::string EncodePEM(std::string_view type, std::string_view der) {
  std::string b64 = base::Base64Encode(der);
  std::string out = "-----BEGIN " + std::string(type) + "-----\n";
  for (size_t i = 0; i < b64.size(); i += 64) out += b64.substr(i, 64) + "\n";
  return out + "-----END " + std::string(type) + "-----\n";
}

base::Result<PrivateKey> PrivateKey::adopt(void* raw) {
  auto impl = std::make_shared<Impl>();
  impl->pkey = static_cast<EVP_PKEY*>(raw);
  PrivateKey k;
  k.spki_ = certsSPKI(impl->pkey);
  if (k.spki_.empty()) return base::Fail(OpenSSLError("key: public half"));
  const char* name = EVP_PKEY_get0_type_name(impl->pkey);
  k.type_ = name ? base::ToUpper(name) : "";
  k.impl_ = std::move(impl);
  return k;
}

base::Result<PrivateKey> PrivateKey::FromPKCS8(std::string_view der) {
  const unsigned char* p = certsBytes(der);
  PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size()));
  if (info == nullptr) return base::Fail(OpenSSLError("pkcs8"));
  EVP_PKEY* key = EVP_PKCS82PKEY(info);
  PKCS8_PRIV_KEY_INFO_free(info);
  if (key == nullptr) return base::Fail(OpenSSLError("pkcs8"));
  return adopt(key);
}

base::Result<PrivateKey> PrivateKey::FromSEC1(std::string_view der) {
  const unsigned char* p = certsBytes(der);
  EVP_PKEY* key = d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, static_cast<long>(der.size()));
  if (key == nullptr) return base::Fail(OpenSSLError("ec private key"));
  return adopt(key);
}

base::Result<PrivateKey> PrivateKey::FromPKCS1(std::string_view der) {
  const unsigned char* p = certsBytes(der);
  EVP_PKEY* key = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(der.size()));
  if (key == nullptr) return base::Fail(OpenSSLError("rsa private key"));
  return adopt(key);
}

PrivateKey PrivateKey::Of(const P256Key& key) {
  auto* pkey = static_cast<EVP_PKEY*>(key.native());
  EVP_PKEY_up_ref(pkey);
  auto k = adopt(pkey);
  return k ? std::move(*k) : PrivateKey();
}

base::Result<Secret> PrivateKey::PKCS8() const {
  if (!impl_) return base::Fail("pkcs8: no key");
  PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(impl_->pkey);
  if (info == nullptr) return base::Fail(OpenSSLError("pkcs8"));
  unsigned char* out = nullptr;
  int n = i2d_PKCS8_PRIV_KEY_INFO(info, &out);
  PKCS8_PRIV_KEY_INFO_free(info);
  if (n <= 0) return base::Fail(OpenSSLError("pkcs8"));
  Secret s(std::string_view(reinterpret_cast<char*>(out), static_cast<size_t>(n)));
  OPENSSL_clear_free(out, static_cast<size_t>(n));
  return s;
}

bool PrivateKey::CanSign() const {
  if (!impl_) return false;
  switch (EVP_PKEY_get_base_id(impl_->pkey)) {
    case EVP_PKEY_RSA:
    case EVP_PKEY_RSA_PSS:
    case EVP_PKEY_EC:
    case EVP_PKEY_ED25519:
    case EVP_PKEY_ED448:
      return true;
    default:
      return false;
  }
}

base::Result<std::string> PrivateKey::SignDigestSHA256(std::string_view digest) const {
  if (!impl_ || !IsEC()) return base::Fail("sign: not an elliptic-curve key");
  if (digest.size() != 32) return base::Fail("sign: a SHA-256 digest is 32 bytes");
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(impl_->pkey, nullptr);
  size_t n = 0;
  std::string sig;
  bool ok = ctx != nullptr && EVP_PKEY_sign_init(ctx) == 1 && EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256()) == 1 &&
            EVP_PKEY_sign(ctx, nullptr, &n, certsBytes(digest), digest.size()) == 1;
  if (ok) {
    sig.resize(n);
    ok = EVP_PKEY_sign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &n, certsBytes(digest), digest.size()) == 1;
    sig.resize(n);
  }
  EVP_PKEY_CTX_free(ctx);
  if (!ok) return base::Fail(OpenSSLError("sign"));
  return sig;
}

void* PrivateKey::native() const { return impl_ ? impl_->pkey : nullptr; }

base::Result<Certificate> ParseCertificate(std::string_view der) {
  const unsigned char* p = certsBytes(der);
  certsX509 x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!x) return base::Fail(OpenSSLError("x509"));
  Certificate c;
  c.DER = std::string(der.substr(0, static_cast<size_t>(p - certsBytes(der))));
  c.Subject = certsName(X509_get_subject_name(x.get()));
  c.Issuer = certsName(X509_get_issuer_name(x.get()));
  const X509_NAME* subject = X509_get_subject_name(x.get());
  int cn = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  if (cn >= 0) {
    unsigned char* utf8 = nullptr;
    int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, cn)));
    if (n >= 0) c.SubjectCN = std::string(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
    OPENSSL_free(utf8);
  }
  c.NotBefore = certsTime(X509_get0_notBefore(x.get()));
  c.NotAfter = certsTime(X509_get0_notAfter(x.get()));
  if (auto* bc = static_cast<BASIC_CONSTRAINTS*>(X509_get_ext_d2i(x.get(), NID_basic_constraints, nullptr, nullptr))) {
    c.CA = bc->ca != 0;
    BASIC_CONSTRAINTS_free(bc);
  }
  if (auto* ku = static_cast<ASN1_BIT_STRING*>(X509_get_ext_d2i(x.get(), NID_key_usage, nullptr, nullptr))) {
    c.HasKeyUsage = true;
    c.DigitalSignature = ASN1_BIT_STRING_get_bit(ku, 0) == 1;
    c.ContentCommitment = ASN1_BIT_STRING_get_bit(ku, 1) == 1;
    c.KeyCertSign = ASN1_BIT_STRING_get_bit(ku, 5) == 1;
    ASN1_BIT_STRING_free(ku);
  }
  if (auto* eku = static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(x.get(), NID_ext_key_usage, nullptr, nullptr))) {
    c.HasEKU = true;
    for (int i = 0; i < sk_ASN1_OBJECT_num(eku); i++) {
      char buf[128];
      int n = OBJ_obj2txt(buf, sizeof buf, sk_ASN1_OBJECT_value(eku, i), 1);
      if (n > 0) c.EKU.emplace_back(buf, static_cast<size_t>(std::min<int>(n, sizeof buf - 1)));
    }
    EXTENDED_KEY_USAGE_free(eku);
  }
  if (auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x.get(), NID_subject_alt_name, nullptr, nullptr))) {
    for (int i = 0; i < sk_GENERAL_NAME_num(names); i++) {
      const GENERAL_NAME* g = sk_GENERAL_NAME_value(names, i);
      if (g->type != GEN_EMAIL) continue;
      const ASN1_IA5STRING* s = g->d.rfc822Name;
      c.Emails.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                            static_cast<size_t>(ASN1_STRING_length(s)));
    }
    GENERAL_NAMES_free(names);
  }
  c.PublicKeyDER = certsSPKI(X509_get0_pubkey(x.get()));
  return c;
}

bool SignedBy(std::string_view cert_der, std::string_view issuer_der) {
  const unsigned char* p = certsBytes(cert_der);
  certsX509 cert(d2i_X509(nullptr, &p, static_cast<long>(cert_der.size())));
  const unsigned char* q = certsBytes(issuer_der);
  certsX509 issuer(d2i_X509(nullptr, &q, static_cast<long>(issuer_der.size())));
  if (!cert || !issuer) return false;
  EVP_PKEY* key = X509_get0_pubkey(issuer.get());
  return key != nullptr && X509_verify(cert.get(), key) == 1;
}

base::Result<std::string> IssueCertificate(const CertTemplate& t, std::string_view subject_spki,
                                           const PrivateKey& issuer_key, std::string_view issuer_der) {
  auto* signer = static_cast<EVP_PKEY*>(issuer_key.native());
  if (signer == nullptr) return base::Fail("issue: no issuing key");
  const unsigned char* sp = certsBytes(subject_spki);
  certsPKey subject(d2i_PUBKEY(nullptr, &sp, static_cast<long>(subject_spki.size())));
  if (!subject) return base::Fail(OpenSSLError("issue: subject key"));
  certsX509 issuer;
  if (!issuer_der.empty()) {
    const unsigned char* ip = certsBytes(issuer_der);
    issuer.reset(d2i_X509(nullptr, &ip, static_cast<long>(issuer_der.size())));
    if (!issuer) return base::Fail(OpenSSLError("issue: issuer certificate"));
  }
  certsX509 x(X509_new());
  if (!x || X509_set_version(x.get(), 2) != 1) return base::Fail(OpenSSLError("issue"));

  // A uniformly random serial below 2^127.
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return base::Fail(OpenSSLError("issue: serial"));
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  bool ok = bn != nullptr && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x.get())) != nullptr;
  BN_free(bn);
  if (!ok) return base::Fail(OpenSSLError("issue: serial"));

  X509_NAME* name = X509_get_subject_name(x.get());
  if (!certsAddEntry(name, NID_commonName, t.CommonName) || !certsAddEntry(name, NID_organizationName, t.Organization) ||
      !certsAddEntry(name, NID_organizationalUnitName, t.OrganizationalUnit) ||
      !certsAddEntry(name, NID_serialNumber, t.SerialNumber)) {
    return base::Fail(OpenSSLError("issue: subject"));
  }
  if (X509_set_issuer_name(x.get(), issuer ? X509_get_subject_name(issuer.get()) : name) != 1 ||
      X509_set_pubkey(x.get(), subject.get()) != 1 ||
      ASN1_TIME_set(X509_getm_notBefore(x.get()), static_cast<time_t>(base::UnixSeconds(t.NotBefore))) == nullptr ||
      ASN1_TIME_set(X509_getm_notAfter(x.get()), static_cast<time_t>(base::UnixSeconds(t.NotAfter))) == nullptr) {
    return base::Fail(OpenSSLError("issue"));
  }
  X509* by = issuer ? issuer.get() : x.get();
  if (t.CA && !certsAddExt(x.get(), by, NID_basic_constraints, "critical,CA:TRUE,pathlen:0")) {
    return base::Fail(OpenSSLError("issue: basic constraints"));
  }
  if (!t.KeyUsage.empty() && !certsAddExt(x.get(), by, NID_key_usage, "critical," + base::Join(t.KeyUsage, ","))) {
    return base::Fail(OpenSSLError("issue: key usage"));
  }
  if (!t.EKU.empty() && !certsAddExt(x.get(), by, NID_ext_key_usage, base::Join(t.EKU, ","))) {
    return base::Fail(OpenSSLError("issue: extended key usage"));
  }
  if (!t.Email.empty()) {
    // Built as a value, never as configuration text: an address may hold
    // the configuration's separators.
    GENERAL_NAMES* names = GENERAL_NAMES_new();
    GENERAL_NAME* g = GENERAL_NAME_new();
    ASN1_IA5STRING* mail = ASN1_IA5STRING_new();
    bool made = names != nullptr && g != nullptr && mail != nullptr &&
                ASN1_STRING_set(mail, t.Email.data(), static_cast<int>(t.Email.size())) == 1;
    if (made) {
      GENERAL_NAME_set0_value(g, GEN_EMAIL, mail);
      mail = nullptr;
      made = sk_GENERAL_NAME_push(names, g) > 0;
      if (made) g = nullptr;
    }
    made = made && X509_add1_ext_i2d(x.get(), NID_subject_alt_name, names, 0, X509V3_ADD_DEFAULT) == 1;
    ASN1_IA5STRING_free(mail);
    GENERAL_NAME_free(g);
    GENERAL_NAMES_free(names);
    if (!made) return base::Fail(OpenSSLError("issue: e-mail name"));
  }
  if (!certsAddExt(x.get(), by, NID_subject_key_identifier, "hash") ||
      !certsAddExt(x.get(), by, NID_authority_key_identifier, "keyid:always")) {
    return base::Fail(OpenSSLError("issue: key identifiers"));
  }
  const int base = EVP_PKEY_get_base_id(signer);
  const EVP_MD* md = base == EVP_PKEY_ED25519 || base == EVP_PKEY_ED448 ? nullptr : EVP_sha256();
  if (X509_sign(x.get(), signer, md) <= 0) return base::Fail(OpenSSLError("issue: sign"));
  unsigned char* out = nullptr;
  int n = i2d_X509(x.get(), &out);
  if (n <= 0) return base::Fail(OpenSSLError("issue: encode"));
  std::string der(reinterpret_cast<char*>(out), static_cast<size_t>(n));
  OPENSSL_free(out);
  return der;
}

}  // namespace tavmo::crypto
