#include "lib/crypto/p256.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "lib/crypto/sslerror.h"

namespace tavmo::crypto {

struct P256Key::Impl {
  EVP_PKEY* pkey = nullptr;
  ~Impl() { EVP_PKEY_free(pkey); }
};

namespace {

const unsigned char* bytesOf(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

bool onP256(EVP_PKEY* key) {
  char group[64] = {0};
  size_t n = 0;
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_EC) return false;
  if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &n) != 1) return false;
  std::string_view g(group, n);
  return g == "prime256v1" || g == "P-256";
}

std::string padded(const BIGNUM* bn) {
  std::string out(kP256ScalarSize, '\0');
  BN_bn2binpad(bn, reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(kP256ScalarSize));
  return out;
}

// An EVP_PKEY from OSSL parameters (a public point, and a private scalar
// when priv is given).
EVP_PKEY* fromParams(std::string_view point, const BIGNUM* priv) {
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM* params = nullptr;
  EVP_PKEY_CTX* pctx = nullptr;
  EVP_PKEY* pkey = nullptr;
  bool ok = bld != nullptr && OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) == 1 &&
            OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) == 1 &&
            (priv == nullptr || OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PRIV_KEY, priv) == 1) &&
            (params = OSSL_PARAM_BLD_to_param(bld)) != nullptr &&
            (pctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr)) != nullptr && EVP_PKEY_fromdata_init(pctx) == 1 &&
            EVP_PKEY_fromdata(pctx, &pkey, priv != nullptr ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params) == 1;
  EVP_PKEY_CTX_free(pctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  if (!ok) {
    EVP_PKEY_free(pkey);
    return nullptr;
  }
  return pkey;
}

}  // namespace

base::Result<P256Key> P256Key::adopt(void* raw) {
  auto* pkey = static_cast<EVP_PKEY*>(raw);
  auto impl = std::make_shared<Impl>();
  impl->pkey = pkey;
  if (!onP256(pkey)) return base::Fail(kErrNotP256);
  unsigned char buf[kP256PointSize + 1];
  size_t n = 0;
  if (EVP_PKEY_get_octet_string_param(pkey, OSSL_PKEY_PARAM_PUB_KEY, buf, sizeof buf, &n) != 1 ||
      n != kP256PointSize || buf[0] != 0x04) {
    // Keys read without a public half, or written compressed: derive the
    // uncompressed point from the coordinates.
    BIGNUM* x = nullptr;
    BIGNUM* y = nullptr;
    bool ok = EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_EC_PUB_X, &x) == 1 &&
              EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_EC_PUB_Y, &y) == 1;
    std::string point;
    if (ok) point = std::string(1, '\x04') + padded(x) + padded(y);
    BN_free(x);
    BN_free(y);
    if (!ok) return base::Fail(OpenSSLError("crypto: public key"));
    P256Key k;
    k.impl_ = std::move(impl);
    k.point_ = std::move(point);
    return k;
  }
  P256Key k;
  k.impl_ = std::move(impl);
  k.point_.assign(reinterpret_cast<const char*>(buf), n);
  return k;
}

base::Result<P256Key> P256Key::Generate() {
  // The curve's parameters once for the process; each key is generated
  // from a context made from them, which skips the lookups by name.
  static EVP_PKEY* const params = [] {
    EVP_PKEY* p = nullptr;
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
    if (c != nullptr && EVP_PKEY_paramgen_init(c) == 1 &&
        EVP_PKEY_CTX_set_group_name(c, "prime256v1") == 1) {
      (void)EVP_PKEY_paramgen(c, &p);
    }
    EVP_PKEY_CTX_free(c);
    return p;
  }();
  EVP_PKEY* pkey = nullptr;
  if (params != nullptr) {
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new_from_pkey(nullptr, params, nullptr);
    if (c == nullptr || EVP_PKEY_keygen_init(c) != 1 || EVP_PKEY_keygen(c, &pkey) != 1) {
      EVP_PKEY_free(pkey);
      pkey = nullptr;
    }
    EVP_PKEY_CTX_free(c);
  }
  if (pkey == nullptr) pkey = EVP_EC_gen("P-256");
  if (pkey == nullptr) return base::Fail(OpenSSLError("crypto: new P-256 key"));
  return adopt(pkey);
}

base::Result<P256Key> P256Key::FromPKCS8(std::string_view der) {
  const unsigned char* p = bytesOf(der);
  PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size()));
  if (info == nullptr) return base::Fail(OpenSSLError("crypto: not a PKCS#8 key"));
  bool whole = p == bytesOf(der) + der.size();
  EVP_PKEY* pkey = EVP_PKCS82PKEY(info);
  PKCS8_PRIV_KEY_INFO_free(info);
  if (pkey == nullptr) return base::Fail(OpenSSLError("crypto: PKCS#8 key"));
  if (!whole) {
    EVP_PKEY_free(pkey);
    return base::Fail("crypto: bytes after the PKCS#8 key");
  }
  if (EVP_PKEY_get_base_id(pkey) != EVP_PKEY_EC) {
    EVP_PKEY_free(pkey);
    return base::Fail(kErrNotEC);
  }
  return adopt(pkey);
}

base::Result<P256Key> P256Key::FromScalar(std::string_view d) {
  if (d.size() != kP256ScalarSize) return base::Fail("crypto: a P-256 private scalar is 32 bytes");
  EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
  BIGNUM* bn = BN_bin2bn(bytesOf(d), static_cast<int>(d.size()), nullptr);
  EC_POINT* pub = group != nullptr ? EC_POINT_new(group) : nullptr;
  std::string point(kP256PointSize, '\0');
  bool ok = group != nullptr && bn != nullptr && pub != nullptr && !BN_is_zero(bn) &&
            BN_cmp(bn, EC_GROUP_get0_order(group)) < 0 && EC_POINT_mul(group, pub, bn, nullptr, nullptr, nullptr) == 1 &&
            EC_POINT_point2oct(group, pub, POINT_CONVERSION_UNCOMPRESSED, reinterpret_cast<unsigned char*>(point.data()),
                               point.size(), nullptr) == kP256PointSize;
  EVP_PKEY* pkey = ok ? fromParams(point, bn) : nullptr;
  EC_POINT_free(pub);
  BN_clear_free(bn);
  EC_GROUP_free(group);
  if (pkey == nullptr) return base::Fail("crypto: not a P-256 private scalar");
  return adopt(pkey);
}

base::Result<P256Key> P256Key::FromPEM(std::string_view pem) {
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (b == nullptr) return base::Fail("crypto: out of memory");
  EVP_PKEY* pkey = PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  if (pkey == nullptr) return base::Fail(OpenSSLError("crypto: read key"));
  if (EVP_PKEY_get_base_id(pkey) != EVP_PKEY_EC) {
    EVP_PKEY_free(pkey);
    return base::Fail(kErrNotEC);
  }
  return adopt(pkey);
}

base::Result<Secret> P256Key::PEM() const {
  BIO* b = BIO_new(BIO_s_mem());
  if (b == nullptr) return base::Fail("crypto: out of memory");
  if (PEM_write_bio_PrivateKey(b, impl_->pkey, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    BIO_free(b);
    return base::Fail(OpenSSLError("crypto: write key"));
  }
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  Secret out(std::string_view(data, static_cast<size_t>(n)));
  OPENSSL_cleanse(data, static_cast<size_t>(n));
  BIO_free(b);
  return out;
}

void* P256Key::native() const { return impl_->pkey; }

base::Result<Secret> P256Key::PKCS8() const {
  PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(impl_->pkey);
  if (info == nullptr) return base::Fail(OpenSSLError("crypto: PKCS#8 key"));
  unsigned char* der = nullptr;
  int n = i2d_PKCS8_PRIV_KEY_INFO(info, &der);
  PKCS8_PRIV_KEY_INFO_free(info);
  if (n <= 0) return base::Fail(OpenSSLError("crypto: PKCS#8 key"));
  Secret out(std::string_view(reinterpret_cast<const char*>(der), static_cast<size_t>(n)));
  OPENSSL_clear_free(der, static_cast<size_t>(n));
  return out;
}

base::Result<std::string> P256Key::Sign(std::string_view message) const {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  if (md == nullptr) return base::Fail("crypto: out of memory");
  size_t len = 0;
  std::string der;
  bool ok = EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, impl_->pkey) == 1 &&
            EVP_DigestSign(md, nullptr, &len, bytesOf(message), message.size()) == 1;
  if (ok) {
    der.resize(len);
    ok = EVP_DigestSign(md, reinterpret_cast<unsigned char*>(der.data()), &len, bytesOf(message), message.size()) == 1;
    der.resize(len);
  }
  EVP_MD_CTX_free(md);
  if (!ok) return base::Fail(OpenSSLError("crypto: sign"));
  const unsigned char* p = bytesOf(der);
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
  if (sig == nullptr) return base::Fail(OpenSSLError("crypto: signature"));
  std::string out = padded(ECDSA_SIG_get0_r(sig)) + padded(ECDSA_SIG_get0_s(sig));
  ECDSA_SIG_free(sig);
  return out;
}

base::Result<Secret> P256Key::SharedSecret(std::string_view peer_point) const {
  if (peer_point.size() != kP256PointSize || peer_point[0] != 0x04) {
    return base::Fail("crypto: not an uncompressed P-256 point");
  }
  // The peer's key takes this key's curve and then the point, which is
  // checked as it is read: both coordinates below the field's prime and
  // the point on the curve. P-256 has cofactor 1, so such a point is in
  // the group and the whole key check that deriving would run again (a
  // multiplication by the group's order, as dear as the agreement itself)
  // can tell nothing more.
  EVP_PKEY* peer = EVP_PKEY_new();
  bool ok = peer != nullptr && EVP_PKEY_copy_parameters(peer, impl_->pkey) == 1 &&
            EVP_PKEY_set1_encoded_public_key(peer, bytesOf(peer_point), peer_point.size()) == 1;
  if (!ok) {
    EVP_PKEY_free(peer);
    return base::Fail(OpenSSLError("crypto: peer key"));
  }
  EVP_PKEY_CTX* dctx = EVP_PKEY_CTX_new_from_pkey(nullptr, impl_->pkey, nullptr);
  std::string out(kP256ScalarSize, '\0');
  size_t n = out.size();
  ok = dctx != nullptr && EVP_PKEY_derive_init(dctx) == 1 && EVP_PKEY_derive_set_peer_ex(dctx, peer, 0) == 1 &&
       EVP_PKEY_derive(dctx, reinterpret_cast<unsigned char*>(out.data()), &n) == 1 && n == kP256ScalarSize;
  EVP_PKEY_CTX_free(dctx);
  EVP_PKEY_free(peer);
  if (!ok) {
    Cleanse(out);
    return base::Fail(OpenSSLError("crypto: key agreement"));
  }
  return Secret::Take(std::move(out));
}

}  // namespace tavmo::crypto
