#include "lib/crypto/siv.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include "lib/crypto/hmac.h"
#include "lib/crypto/secret.h"

namespace tavmo::crypto {
namespace {

struct SivCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using SivCtx = std::unique_ptr<EVP_CIPHER_CTX, SivCtxFree>;

const unsigned char* SivBytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// Fetched once: the lookup costs more than a whole name seal.
EVP_CIPHER* SivCipher(size_t keySize) {
  static EVP_CIPHER* const k128 = EVP_CIPHER_fetch(nullptr, "AES-128-SIV", nullptr);
  static EVP_CIPHER* const k256 = EVP_CIPHER_fetch(nullptr, "AES-256-SIV", nullptr);
  return keySize == 32 ? k128 : k256;
}

// S2V of the associated data and an empty text (RFC 5297 2.4), for the
// one case OpenSSL's cipher refuses: its update never runs on no bytes.
base::Result<std::string> S2VEmpty(std::string_view macKey, const std::vector<std::string_view>& ad) {
  auto dbl = [](std::string& b) {
    unsigned char carry = 0;
    for (int i = 15; i >= 0; i--) {
      auto c = static_cast<unsigned char>(b[i]);
      b[i] = static_cast<char>((c << 1) | carry);
      carry = c >> 7;
    }
    if (carry) b[15] = static_cast<char>(b[15] ^ 0x87);
  };
  std::string d = TRY(AesCmac(macKey, std::string(16, '\0')));
  for (std::string_view a : ad) {
    dbl(d);
    std::string m = TRY(AesCmac(macKey, a));
    for (int i = 0; i < 16; i++) d[i] = static_cast<char>(d[i] ^ m[i]);
  }
  dbl(d);
  d[0] = static_cast<char>(d[0] ^ 0x80);
  return AesCmac(macKey, d);
}

}  // namespace

struct AesSiv::Impl {
  Secret macKey;  // the first half, for S2V over an empty text
  // A context keyed once; every message works on a copy of it, so the key
  // schedule and the CMAC subkeys are made once per key.
  SivCtx keyed[2];  // [0] encrypts, [1] decrypts
};

AesSiv::AesSiv(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
AesSiv::~AesSiv() = default;
AesSiv::AesSiv(AesSiv&&) noexcept = default;
AesSiv& AesSiv::operator=(AesSiv&&) noexcept = default;

base::Result<AesSiv> AesSiv::New(std::string_view key) {
  if (key.size() != 32 && key.size() != 64) return base::Fail("aes-siv: key must be 32 or 64 bytes");
  EVP_CIPHER* cipher = SivCipher(key.size());
  if (cipher == nullptr) return base::Fail("aes-siv: the cipher is not available");
  auto impl = std::make_shared<Impl>();
  impl->macKey = Secret(key.substr(0, key.size() / 2));
  for (int dir = 0; dir < 2; dir++) {
    SivCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_CipherInit_ex2(ctx.get(), cipher, SivBytes(key), nullptr, dir == 0 ? 1 : 0, nullptr) != 1) {
      return base::Fail("aes-siv: key setup failed");
    }
    impl->keyed[dir] = std::move(ctx);
  }
  return AesSiv(std::move(impl));
}

base::Result<std::string> AesSiv::Seal(const std::vector<std::string_view>& ad, std::string_view plaintext) const {
  if (plaintext.size() > (1u << 30)) return base::Fail("aes-siv: message too long");
  if (plaintext.empty()) return S2VEmpty(impl_->macKey.view(), ad);
  SivCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_CIPHER_CTX_copy(ctx.get(), impl_->keyed[0].get()) != 1) return base::Fail("aes-siv: setup failed");
  int len = 0;
  for (std::string_view a : ad) {
    if (EVP_EncryptUpdate(ctx.get(), nullptr, &len, SivBytes(a), static_cast<int>(a.size())) != 1) {
      return base::Fail("aes-siv: associated data failed");
    }
  }
  std::string out(kSivIvSize + plaintext.size(), '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  // One update for the whole text: S2V needs it whole.
  if (EVP_EncryptUpdate(ctx.get(), o + kSivIvSize, &len, SivBytes(plaintext), static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), o + kSivIvSize, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, kSivIvSize, o) != 1) {
    return base::Fail("aes-siv: encrypt failed");
  }
  return out;
}

base::Result<std::string> AesSiv::Open(const std::vector<std::string_view>& ad, std::string_view sealed) const {
  if (sealed.size() < kSivIvSize) return base::Fail(kErrSivAuthFailed);
  if (sealed.size() > (1u << 30) + kSivIvSize) return base::Fail("aes-siv: message too long");
  if (sealed.size() == kSivIvSize) {
    std::string want = TRY(S2VEmpty(impl_->macKey.view(), ad));
    if (!ConstantTimeEqual(want, sealed)) return base::Fail(kErrSivAuthFailed);
    return std::string();
  }
  SivCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_CIPHER_CTX_copy(ctx.get(), impl_->keyed[1].get()) != 1) return base::Fail("aes-siv: setup failed");
  std::string iv(sealed.substr(0, kSivIvSize));
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, kSivIvSize, iv.data()) != 1) {
    return base::Fail("aes-siv: setup failed");
  }
  int len = 0;
  for (std::string_view a : ad) {
    if (EVP_DecryptUpdate(ctx.get(), nullptr, &len, SivBytes(a), static_cast<int>(a.size())) != 1) {
      return base::Fail("aes-siv: associated data failed");
    }
  }
  std::string_view ct = sealed.substr(kSivIvSize);
  std::string out(ct.size(), '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  // The provider checks the recomputed IV against the one set above with
  // CRYPTO_memcmp (constant time) and fails the update on a mismatch.
  int ok = EVP_DecryptUpdate(ctx.get(), o, &len, SivBytes(ct), static_cast<int>(ct.size()));
  if (ok == 1) ok = EVP_DecryptFinal_ex(ctx.get(), o, &len);
  if (ok != 1) {
    Cleanse(out);
    return base::Fail(kErrSivAuthFailed);
  }
  return out;
}

base::Result<std::string> AesCmac(std::string_view key, std::string_view data) {
  const char* name = key.size() == 16 ? "AES-128-CBC" : key.size() == 24 ? "AES-192-CBC" : key.size() == 32 ? "AES-256-CBC" : nullptr;
  if (name == nullptr) return base::Fail("aes-cmac: key must be 16, 24 or 32 bytes");
  static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "CMAC", nullptr);
  if (mac == nullptr) return base::Fail("aes-cmac: unavailable");
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  if (ctx == nullptr) return base::Fail("aes-cmac: context allocation failed");
  OSSL_PARAM params[2] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, const_cast<char*>(name), 0),
                          OSSL_PARAM_construct_end()};
  std::string out(16, '\0');
  size_t n = 0;
  bool ok = EVP_MAC_init(ctx, SivBytes(key), key.size(), params) == 1 &&
            EVP_MAC_update(ctx, SivBytes(data), data.size()) == 1 &&
            EVP_MAC_final(ctx, reinterpret_cast<unsigned char*>(out.data()), &n, out.size()) == 1 && n == 16;
  EVP_MAC_CTX_free(ctx);
  if (!ok) return base::Fail("aes-cmac: failed");
  return out;
}

}  // namespace tavmo::crypto
