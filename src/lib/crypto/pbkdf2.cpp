// PBKDF2-HMAC-SHA256 over pre-keyed SHA-256 states: the inner and outer
// pads are hashed once, and each iteration is then exactly two compression
// calls on fixed, pre-padded blocks. OpenSSL's PKCS5_PBKDF2_HMAC copies and
// finalises a whole HMAC context per iteration, about three times the
// work. The output is the same (the tests check both against RFC 7914).
//
// The compression function is OpenSSL's own (SHA256_Transform), which has
// no replacement in the EVP interface; only this file uses the low-level
// digest API.
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "lib/crypto/kdf.h"
#include "lib/crypto/secret.h"

namespace tavmo::crypto {
namespace {

constexpr size_t kShaBlock = 64;
constexpr size_t kShaOut = 32;
// How many iterations run between two looks at the context.
constexpr int kIterationsPerCheck = 4096;

void StateBytes(const SHA256_CTX& c, unsigned char* out) {
  for (int i = 0; i < 8; i++) {
    out[4 * i] = static_cast<unsigned char>(c.h[i] >> 24);
    out[4 * i + 1] = static_cast<unsigned char>(c.h[i] >> 16);
    out[4 * i + 2] = static_cast<unsigned char>(c.h[i] >> 8);
    out[4 * i + 3] = static_cast<unsigned char>(c.h[i]);
  }
}

// A block holding a 32-byte message that follows one 64-byte block: the
// digest at its start, then SHA-256's padding for 96 bytes in all.
void PadDigestBlock(unsigned char* block) {
  std::memset(block + kShaOut, 0, kShaBlock - kShaOut);
  block[kShaOut] = 0x80;
  const uint64_t bits = (kShaBlock + kShaOut) * 8;
  for (int i = 0; i < 8; i++) block[kShaBlock - 1 - i] = static_cast<unsigned char>(bits >> (8 * i));
}

struct WipeOnExit {
  void* p;
  size_t n;
  ~WipeOnExit() { OPENSSL_cleanse(p, n); }
};

}  // namespace

base::Result<std::string> Pbkdf2Sha256(const base::Context& ctx, std::string_view password, std::string_view salt,
                                       int iterations, size_t length) {
  if (iterations < 1) return base::Fail("crypto: pbkdf2 needs at least one iteration");
  if (length == 0 || length > (1u << 20)) return base::Fail("crypto: pbkdf2 length out of range");
  struct {
    unsigned char key[kShaBlock];
    unsigned char pad[kShaBlock];
    unsigned char u[kShaBlock];
    unsigned char t[kShaOut];
    SHA256_CTX inner, outer, work;
  } s;
  WipeOnExit wipe{&s, sizeof s};
  std::memset(s.key, 0, sizeof s.key);
  if (password.size() > kShaBlock) {
    SHA256(reinterpret_cast<const unsigned char*>(password.data()), password.size(), s.key);
  } else {
    std::memcpy(s.key, password.data(), password.size());
  }
  for (size_t i = 0; i < kShaBlock; i++) s.pad[i] = s.key[i] ^ 0x36;
  SHA256_Init(&s.inner);
  SHA256_Update(&s.inner, s.pad, kShaBlock);
  for (size_t i = 0; i < kShaBlock; i++) s.pad[i] = s.key[i] ^ 0x5c;
  SHA256_Init(&s.outer);
  SHA256_Update(&s.outer, s.pad, kShaBlock);

  std::string out(length, '\0');
  for (uint32_t block = 1, done = 0; done < length; block++) {
    // U1 = HMAC(salt || INT(block)), through the general path.
    unsigned char be[4] = {static_cast<unsigned char>(block >> 24), static_cast<unsigned char>(block >> 16),
                           static_cast<unsigned char>(block >> 8), static_cast<unsigned char>(block)};
    s.work = s.inner;
    SHA256_Update(&s.work, salt.data(), salt.size());
    SHA256_Update(&s.work, be, sizeof be);
    SHA256_Final(s.u, &s.work);
    s.work = s.outer;
    SHA256_Update(&s.work, s.u, kShaOut);
    SHA256_Final(s.u, &s.work);
    std::memcpy(s.t, s.u, kShaOut);
    PadDigestBlock(s.u);
    // U2..Uc: each one compression of the inner and one of the outer state.
    for (int it = 1; it < iterations; it++) {
      if (it % kIterationsPerCheck == 0 && ctx.Done()) {
        Cleanse(out);
        return base::Fail(ctx.Err().error());
      }
      s.work = s.inner;
      SHA256_Transform(&s.work, s.u);
      StateBytes(s.work, s.u);
      s.work = s.outer;
      SHA256_Transform(&s.work, s.u);
      StateBytes(s.work, s.u);
      for (size_t i = 0; i < kShaOut; i++) s.t[i] ^= s.u[i];
    }
    size_t n = std::min(kShaOut, length - done);
    std::memcpy(out.data() + done, s.t, n);
    done += n;
  }
  return out;
}

base::Result<std::string> Pbkdf2Sha256(std::string_view password, std::string_view salt, int iterations,
                                       size_t length) {
  return Pbkdf2Sha256(base::Background(), password, salt, iterations, length);
}

}  // namespace tavmo::crypto
#undef OPENSSL_SUPPRESS_DEPRECATED
