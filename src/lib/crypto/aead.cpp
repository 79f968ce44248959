#include "lib/crypto/aead.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

#include "lib/crypto/random.h"

namespace tavmo::crypto {
namespace {

struct CtxDeleter {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CtxDeleter>;

const unsigned char* U(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

base::Result<CtxPtr> Init(bool encrypt, const Secret& key, std::string_view nonce) {
  if (nonce.size() != kGcmNonceSize) return base::Fail(base::Errorf("crypto: gcm nonce must be {} bytes", kGcmNonceSize));
  CtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return base::Fail("crypto: cipher context allocation failed");
  const EVP_CIPHER* cipher = key.size() == kAes128KeySize ? EVP_aes_128_gcm() : EVP_aes_256_gcm();
  int ok = encrypt ? EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr)
                   : EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr);
  if (ok != 1 || EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1) {
    return base::Fail("crypto: gcm setup failed");
  }
  ok = encrypt ? EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, U(key.view()), U(nonce))
               : EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, U(key.view()), U(nonce));
  if (ok != 1) return base::Fail("crypto: gcm key setup failed");
  return ctx;
}

}  // namespace

base::Result<AesGcm> AesGcm::New(std::string_view key) {
  if (key.size() != kAes256KeySize && key.size() != kAes128KeySize) {
    return base::Fail(base::Errorf("crypto: an aes-gcm key must be {} or {} bytes, got {}", kAes128KeySize,
                                   kAes256KeySize, key.size()));
  }
  return AesGcm(std::make_shared<const Secret>(key));
}

base::Result<std::string> AesGcm::SealWithNonce(std::string_view nonce, std::string_view plaintext,
                                                std::string_view aad) const {
  CtxPtr ctx = TRY(Init(true, *key_, nonce));
  int len = 0;
  if (!aad.empty() && EVP_EncryptUpdate(ctx.get(), nullptr, &len, U(aad), static_cast<int>(aad.size())) != 1) {
    return base::Fail("crypto: gcm associated data failed");
  }
  std::string out(plaintext.size() + kGcmTagSize, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  size_t written = 0;
  // EVP lengths are int: feed large inputs in pieces.
  constexpr size_t kChunk = 1 << 30;
  for (size_t off = 0; off < plaintext.size(); off += kChunk) {
    size_t n = std::min(kChunk, plaintext.size() - off);
    if (EVP_EncryptUpdate(ctx.get(), o + written, &len, U(plaintext) + off, static_cast<int>(n)) != 1) {
      return base::Fail("crypto: gcm encrypt failed");
    }
    written += static_cast<size_t>(len);
  }
  if (EVP_EncryptFinal_ex(ctx.get(), o + written, &len) != 1) return base::Fail("crypto: gcm encrypt failed");
  written += static_cast<size_t>(len);
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kGcmTagSize, o + written) != 1) {
    return base::Fail("crypto: gcm tag failed");
  }
  out.resize(written + kGcmTagSize);
  return out;
}

base::Result<std::string> AesGcm::OpenWithNonce(std::string_view nonce, std::string_view ciphertext_and_tag,
                                                std::string_view aad) const {
  if (ciphertext_and_tag.size() < kGcmTagSize) return base::Fail(kErrAuthFailed);
  CtxPtr ctx = TRY(Init(false, *key_, nonce));
  std::string_view ct = ciphertext_and_tag.substr(0, ciphertext_and_tag.size() - kGcmTagSize);
  std::string tag(ciphertext_and_tag.substr(ct.size()));
  int len = 0;
  if (!aad.empty() && EVP_DecryptUpdate(ctx.get(), nullptr, &len, U(aad), static_cast<int>(aad.size())) != 1) {
    return base::Fail("crypto: gcm associated data failed");
  }
  std::string out(ct.size(), '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  size_t written = 0;
  constexpr size_t kChunk = 1 << 30;
  for (size_t off = 0; off < ct.size(); off += kChunk) {
    size_t n = std::min(kChunk, ct.size() - off);
    if (EVP_DecryptUpdate(ctx.get(), o + written, &len, U(ct) + off, static_cast<int>(n)) != 1) {
      return base::Fail(kErrAuthFailed);
    }
    written += static_cast<size_t>(len);
  }
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kGcmTagSize, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), o + written, &len) != 1) {
    Cleanse(out);
    return base::Fail(kErrAuthFailed);
  }
  out.resize(written + static_cast<size_t>(len));
  return out;
}

base::Status AesGcm::SealInPlace(std::string_view nonce, char* data, size_t len, char* tag) const {
  CtxPtr ctx = TRY(Init(true, *key_, nonce));
  auto* d = reinterpret_cast<unsigned char*>(data);
  int out = 0;
  constexpr size_t kChunk = 1 << 30;
  for (size_t off = 0; off < len; off += kChunk) {
    size_t n = std::min(kChunk, len - off);
    if (EVP_EncryptUpdate(ctx.get(), d + off, &out, d + off, static_cast<int>(n)) != 1) {
      return base::Fail("crypto: gcm encrypt failed");
    }
  }
  if (EVP_EncryptFinal_ex(ctx.get(), d + len, &out) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kGcmTagSize, tag) != 1) {
    return base::Fail("crypto: gcm encrypt failed");
  }
  return base::Ok();
}

base::Status AesGcm::OpenInPlace(std::string_view nonce, char* data, size_t len, const char* tag) const {
  CtxPtr ctx = TRY(Init(false, *key_, nonce));
  auto* d = reinterpret_cast<unsigned char*>(data);
  int out = 0;
  constexpr size_t kChunk = 1 << 30;
  bool ok = true;
  for (size_t off = 0; ok && off < len; off += kChunk) {
    size_t n = std::min(kChunk, len - off);
    ok = EVP_DecryptUpdate(ctx.get(), d + off, &out, d + off, static_cast<int>(n)) == 1;
  }
  char tagCopy[kGcmTagSize];
  std::memcpy(tagCopy, tag, kGcmTagSize);
  if (!ok || EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kGcmTagSize, tagCopy) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), d + len, &out) != 1) {
    OPENSSL_cleanse(data, len);
    return base::Fail(kErrAuthFailed);
  }
  return base::Ok();
}

base::Result<std::string> AesGcm::Seal(std::string_view plaintext, std::string_view aad) const {
  std::string nonce = TRY(RandomBytes(kGcmNonceSize));
  std::string body = TRY(SealWithNonce(nonce, plaintext, aad));
  return nonce + body;
}

base::Result<std::string> AesGcm::Open(std::string_view sealed, std::string_view aad) const {
  if (sealed.size() < kGcmNonceSize + kGcmTagSize) return base::Fail(kErrAuthFailed);
  return OpenWithNonce(sealed.substr(0, kGcmNonceSize), sealed.substr(kGcmNonceSize), aad);
}

}  // namespace tavmo::crypto
