// The keys and certificate requests of ACME (RFC 8555, 8737): an account
// key that signs JWS requests with ES256, its JWK thumbprint, certificate
// signing requests and the tls-alpn-01 validation certificate. P-256
// throughout. A Key is immutable once made; safe to share between threads.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"
#include "lib/crypto/p256.h"
#include "lib/crypto/secret.h"

namespace tavmo::acme {

class Key {
 public:
  // A new P-256 key.
  static base::Result<std::shared_ptr<const Key>> Generate();
  // A P-256 key from PEM (PKCS#8 or SEC 1).
  static base::Result<std::shared_ptr<const Key>> FromPEM(std::string_view pem);
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;

  // PKCS#8 PEM ("PRIVATE KEY").
  base::Result<crypto::Secret> PEM() const;
  // The public key as a JWK with its members in the thumbprint's order
  // (RFC 7638): {"crv","kty","x","y"}.
  std::string JWK() const;
  // Base64url SHA-256 of JWK().
  std::string Thumbprint() const;
  // ES256 over data: r || s, 64 bytes.
  base::Result<std::string> Sign(std::string_view data) const;

  void* native() const { return key_.native(); }

 private:
  explicit Key(crypto::P256Key k);
  crypto::P256Key key_;
  std::string x_, y_;  // base64url coordinates
};

// A DER certificate signing request for the DNS name, signed by key.
base::Result<std::string> CertificateRequest(const Key& key, std::string_view host);

// The self-signed certificate of a tls-alpn-01 challenge (RFC 8737): the
// name as its only subject alternative name and the critical
// acmeIdentifier extension holding SHA-256 of the key authorization. PEM
// chain and key.
struct PEMPair {
  std::string chain;
  crypto::Secret key;
};
base::Result<PEMPair> ALPNChallengeCert(std::string_view host, std::string_view key_authorization);

}  // namespace tavmo::acme
