// HMAC-SHA256 over SHA-256 states keyed once (see hmac.h). The contexts
// are copied per sum, which the EVP interface cannot do without a new MAC
// object each time; only this file and pbkdf2.cpp use the low-level
// digest API.
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <cstring>

#include "lib/crypto/hmac.h"

namespace tavmo::crypto {

struct KeyedHmacSha256::Impl {
  SHA256_CTX inner, outer;
  ~Impl() { OPENSSL_cleanse(this, sizeof *this); }
};

KeyedHmacSha256::KeyedHmacSha256(std::string_view key) : impl_(std::make_unique<Impl>()) {
  constexpr size_t kBlock = 64;
  unsigned char k[kBlock], pad[kBlock];
  std::memset(k, 0, sizeof k);
  if (key.size() > kBlock) {
    SHA256(reinterpret_cast<const unsigned char*>(key.data()), key.size(), k);
  } else if (!key.empty()) {
    std::memcpy(k, key.data(), key.size());
  }
  for (size_t i = 0; i < kBlock; i++) pad[i] = k[i] ^ 0x36;
  SHA256_Init(&impl_->inner);
  SHA256_Update(&impl_->inner, pad, kBlock);
  for (size_t i = 0; i < kBlock; i++) pad[i] = k[i] ^ 0x5c;
  SHA256_Init(&impl_->outer);
  SHA256_Update(&impl_->outer, pad, kBlock);
  OPENSSL_cleanse(k, sizeof k);
  OPENSSL_cleanse(pad, sizeof pad);
}

KeyedHmacSha256::~KeyedHmacSha256() = default;

std::string KeyedHmacSha256::Sum(std::string_view data) const {
  SHA256_CTX c = impl_->inner;
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256_Update(&c, data.data(), data.size());
  SHA256_Final(digest, &c);
  c = impl_->outer;
  SHA256_Update(&c, digest, sizeof digest);
  SHA256_Final(digest, &c);
  OPENSSL_cleanse(&c, sizeof c);
  return std::string(reinterpret_cast<char*>(digest), sizeof digest);
}

}  // namespace tavmo::crypto
