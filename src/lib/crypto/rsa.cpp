#include "lib/crypto/rsa.h"

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "lib/crypto/sslerror.h"

namespace tavmo::crypto {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

base::Status OaepSetup(EVP_PKEY_CTX* ctx) {
  if (EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) != 1 ||
      EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_sha256()) != 1 || EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha256()) != 1) {
    return base::Fail(OpenSSLError("crypto: rsa-oaep setup"));
  }
  return base::Ok();
}

// Runs an EVP_PKEY_encrypt or EVP_PKEY_decrypt of in: the size query, then
// the operation itself.
using PkeyOp = int (*)(EVP_PKEY_CTX*, unsigned char*, size_t*, const unsigned char*, size_t);
base::Result<std::string> RunPkeyOp(EVP_PKEY_CTX* ctx, PkeyOp op, std::string_view in, std::string_view what) {
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  size_t n = 0;
  if (op(ctx, nullptr, &n, p, in.size()) != 1) return base::Fail(OpenSSLError(what));
  std::string out(n, '\0');
  if (op(ctx, reinterpret_cast<unsigned char*>(out.data()), &n, p, in.size()) != 1) {
    Cleanse(out);
    return base::Fail(OpenSSLError(what));
  }
  out.resize(n);
  return out;
}

}  // namespace

struct PublicKey::Impl {
  PkeyPtr key;
};

base::Result<PublicKey> PublicKey::FromSPKI(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  PkeyPtr key(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
  if (!key) return base::Fail(OpenSSLError("crypto: not a DER public key"));
  if (p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    return base::Fail("crypto: bytes after the public key");
  }
  PublicKey out;
  const char* name = EVP_PKEY_get0_type_name(key.get());
  out.type_ = name != nullptr ? name : "unknown";
  out.bits_ = EVP_PKEY_get_bits(key.get());
  auto impl = std::make_shared<Impl>();
  impl->key = std::move(key);
  out.impl_ = std::move(impl);
  return out;
}

bool PublicKey::IsRSA() const { return impl_ && EVP_PKEY_get_base_id(impl_->key.get()) == EVP_PKEY_RSA; }

base::Result<std::string> PublicKey::OaepSha256Encrypt(std::string_view plaintext) const {
  if (!IsRSA()) return base::Fail("crypto: rsa-oaep needs an RSA key");
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, impl_->key.get(), nullptr));
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1) return base::Fail(OpenSSLError("crypto: rsa-oaep"));
  TRY(OaepSetup(ctx.get()));
  return RunPkeyOp(ctx.get(), EVP_PKEY_encrypt, plaintext, "crypto: rsa-oaep encrypt");
}

base::Result<RsaKeyPair> GenerateRsaKeyPair(int bits) {
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), bits) != 1) {
    return base::Fail(OpenSSLError("crypto: rsa keygen setup"));
  }
  EVP_PKEY* raw = nullptr;
  if (EVP_PKEY_keygen(ctx.get(), &raw) != 1) return base::Fail(OpenSSLError("crypto: rsa keygen"));
  PkeyPtr key(raw);
  RsaKeyPair out;
  unsigned char* buf = nullptr;
  int n = i2d_PUBKEY(key.get(), &buf);
  if (n <= 0) return base::Fail(OpenSSLError("crypto: rsa public key encoding"));
  out.SPKI.assign(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
  OPENSSL_free(buf);
  PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(key.get());
  if (p8 == nullptr) return base::Fail(OpenSSLError("crypto: rsa private key encoding"));
  buf = nullptr;
  n = i2d_PKCS8_PRIV_KEY_INFO(p8, &buf);
  PKCS8_PRIV_KEY_INFO_free(p8);
  if (n <= 0) return base::Fail(OpenSSLError("crypto: rsa private key encoding"));
  out.PKCS8 = Secret(std::string_view(reinterpret_cast<char*>(buf), static_cast<size_t>(n)));
  OPENSSL_clear_free(buf, static_cast<size_t>(n));
  return out;
}

base::Result<Secret> RsaOaepSha256Decrypt(std::string_view pkcs8, std::string_view ciphertext) {
  const auto* p = reinterpret_cast<const unsigned char*>(pkcs8.data());
  PKCS8_PRIV_KEY_INFO* p8 = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(pkcs8.size()));
  if (p8 == nullptr) return base::Fail(OpenSSLError("crypto: not a DER PKCS #8 key"));
  PkeyPtr key(EVP_PKCS82PKEY(p8));
  PKCS8_PRIV_KEY_INFO_free(p8);
  if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) return base::Fail("crypto: not an RSA private key");
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1) return base::Fail(OpenSSLError("crypto: rsa-oaep"));
  TRY(OaepSetup(ctx.get()));
  return Secret::Take(TRY(RunPkeyOp(ctx.get(), EVP_PKEY_decrypt, ciphertext, "crypto: rsa-oaep decrypt")));
}

}  // namespace tavmo::crypto
