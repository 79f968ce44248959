// Public keys read from DER SubjectPublicKeyInfo, RSA-OAEP with SHA-256
// (digest and mask function, empty label), and new RSA key pairs as DER
// (SubjectPublicKeyInfo and PKCS #8). A PublicKey is immutable and safe to
// share between threads; padding randomness comes from the system's
// cryptographic random source.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "lib/crypto/secret.h"

namespace tavmo::crypto {

class PublicKey {
 public:
  // Any key type OpenSSL reads; trailing bytes after the structure fail.
  static base::Result<PublicKey> FromSPKI(std::string_view der);

  // OpenSSL's name of the key type ("RSA", "EC", "ED25519", ...).
  const std::string& TypeName() const { return type_; }
  bool IsRSA() const;
  // The modulus length in bits for RSA keys, the key size otherwise.
  int Bits() const { return bits_; }

  // RSA-OAEP-256 of plaintext; fails for keys that are not RSA.
  base::Result<std::string> OaepSha256Encrypt(std::string_view plaintext) const;

 private:
  struct Impl;
  std::shared_ptr<const Impl> impl_;
  std::string type_;
  int bits_ = 0;
};

struct RsaKeyPair {
  std::string SPKI;  // DER SubjectPublicKeyInfo
  Secret PKCS8;      // DER PKCS #8 private key
};

base::Result<RsaKeyPair> GenerateRsaKeyPair(int bits);

// Opens an RSA-OAEP-256 ciphertext with a DER PKCS #8 RSA private key.
base::Result<Secret> RsaOaepSha256Decrypt(std::string_view pkcs8, std::string_view ciphertext);

}  // namespace tavmo::crypto
