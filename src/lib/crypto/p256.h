// P-256 private keys (ECDSA and ECDH on the NIST curve) through OpenSSL's
// EVP_PKEY: new keys from the system's cryptographic random source, keys
// read from and written as PKCS#8 DER or from a raw private scalar, the
// public half as its 65-byte uncompressed point (0x04 || X || Y), ECDSA
// signatures over SHA-256 in the fixed 64-byte R || S form, and ECDH
// shared secrets with a peer's point. A P256Key is immutable after it is
// made and safe to share between threads (every call uses its own
// operation context).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "lib/crypto/secret.h"

namespace tavmo::crypto {

inline constexpr size_t kP256PointSize = 65;
inline constexpr size_t kP256ScalarSize = 32;
inline constexpr size_t kP256SignatureSize = 64;

inline const base::Sentinel kErrNotEC{"crypto: not an elliptic-curve key"};
inline const base::Sentinel kErrNotP256{"crypto: not a P-256 key"};

class P256Key {
 public:
  static base::Result<P256Key> Generate();
  // A PKCS#8 PrivateKeyInfo in DER; refused unless it holds a P-256 key
  // (kErrNotEC for another kind of key, kErrNotP256 for another curve).
  static base::Result<P256Key> FromPKCS8(std::string_view der);
  // The 32-byte big-endian private scalar (1 <= d < n).
  static base::Result<P256Key> FromScalar(std::string_view d);
  // A private key in PEM (PKCS#8 or SEC 1); refused unless it is P-256.
  static base::Result<P256Key> FromPEM(std::string_view pem);

  // The public point, 65 bytes, uncompressed.
  const std::string& PublicPoint() const { return point_; }
  base::Result<Secret> PKCS8() const;
  // PKCS#8 PEM ("PRIVATE KEY").
  base::Result<Secret> PEM() const;
  // The OpenSSL key (EVP_PKEY*), for signing certificates and requests.
  void* native() const;

  // ECDSA over SHA-256 of message, with a random nonce: R and S, 32 bytes
  // each, big-endian, padded on the left.
  base::Result<std::string> Sign(std::string_view message) const;
  // The 32-byte x coordinate of d * peer; the peer point must be an
  // uncompressed point on P-256.
  base::Result<Secret> SharedSecret(std::string_view peer_point) const;

 private:
  struct Impl;
  static base::Result<P256Key> adopt(void* pkey);
  std::shared_ptr<const Impl> impl_;
  std::string point_;
};

}  // namespace tavmo::crypto
