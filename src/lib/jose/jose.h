// JSON Web Signatures in compact form (RFC 7515) checked with JSON Web Keys
// (RFC 7517): RS256, PS256, ES256 and EdDSA (Ed25519) with public keys,
// HS256 with a shared secret. "none" and every other algorithm are refused.
// ES256 tokens are also made here, with a P-256 private key.
//
// Parse only splits and decodes; nothing in a Compact is trusted until
// Verify (or VerifyHMAC) accepted its signature. Keys and key sets are
// immutable after they are made and may be shared between threads; a
// RemoteKeySet locks itself.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "lib/crypto/p256.h"

namespace tavmo::jose {

inline const base::Sentinel kErrMalformed{"jose: malformed token"};
inline const base::Sentinel kErrAlgorithm{"jose: signing algorithm not accepted"};
inline const base::Sentinel kErrNoKey{"jose: no key of the set fits the token"};
inline const base::Sentinel kErrSignature{"jose: signature does not verify"};
inline const base::Sentinel kErrBadKey{"jose: unusable key"};

// The public-key algorithms a key set can verify.
inline const std::vector<std::string>& AsymmetricAlgorithms() {
  static const std::vector<std::string> algs{"RS256", "PS256", "ES256", "EdDSA"};
  return algs;
}

// A compact JWS split into its parts; header and payload decoded.
struct Compact {
  std::shared_ptr<const nlohmann::json> Header;  // a JSON object, never null once parsed
  std::string Payload;        // the decoded payload bytes
  std::string SigningInput;   // "<header>.<payload>" as received
  std::string Signature;      // the decoded signature bytes

  std::string Alg() const;
  std::string Kid() const;
  // The payload as a JSON object; kErrMalformed otherwise.
  base::Result<nlohmann::json> Claims() const;
};

// Splits a token of exactly three unpadded base64url parts whose header is
// a JSON object naming an algorithm.
base::Result<Compact> Parse(std::string_view token);

// One public key from a JWK.
class Key {
 public:
  // Keys of kty "RSA" (at least 2048 bits), "EC" (crv "P-256") and "OKP"
  // (crv "Ed25519"); a "use" other than "sig" is refused.
  static base::Result<Key> FromJWK(const nlohmann::json& jwk);

  const std::string& Kid() const { return kid_; }
  const std::string& Kty() const { return kty_; }
  // The JWK's "alg", "" when it names none.
  const std::string& Alg() const { return alg_; }
  // Whether this key can verify alg (its type fits and its own "alg", if
  // any, is alg).
  bool Fits(std::string_view alg) const;
  // Ok when sig is alg's signature of input under this key.
  base::Status VerifySignature(std::string_view alg, std::string_view input, std::string_view sig) const;

  struct Impl;

 private:
  std::shared_ptr<const Impl> impl_;
  std::string kid_, kty_, alg_;
};

// The keys of a JWKS document; keys it cannot use are left out.
class KeySet {
 public:
  static base::Result<KeySet> Parse(std::string_view jwks);
  const std::vector<Key>& Keys() const { return keys_; }
  // Whether some key may be the one the token names (its kid, or any key
  // that fits alg for a token without kid).
  bool Has(std::string_view kid, std::string_view alg) const;
  // The token's signature checked with the key it names; algs are the
  // algorithms accepted (public-key ones only).
  base::Status Verify(const Compact& token, const std::vector<std::string>& algs) const;

 private:
  std::vector<Key> keys_;
};

// A compact ES256 token of the header and payload JSON texts as given
// (their key order kept): "<header>.<payload>.<signature>", each part
// unpadded base64url.
base::Result<std::string> SignES256(const crypto::P256Key& key, std::string_view header_json,
                                    std::string_view payload_json);

// A compact HS256 token of the header and payload JSON texts as given,
// keyed with the secret's bytes. An empty secret is refused (kErrNoKey):
// a token anyone could make is no signature.
base::Result<std::string> SignHS256(std::string_view secret, std::string_view header_json,
                                    std::string_view payload_json);

// HS256 under secret (compared in constant time).
base::Status VerifyHMAC(const Compact& token, std::string_view secret);

// The keys published at one JWKS address, fetched on first use and again
// only when a token names a key the kept set lacks (a key rotation), at
// most once per refresh interval.
class RemoteKeySet {
 public:
  // The document's bytes.
  using Fetch = std::function<base::Result<std::string>(const base::Context&)>;
  explicit RemoteKeySet(Fetch fetch, base::Duration min_refresh = base::seconds(60));

  base::Status Verify(const base::Context& ctx, const Compact& token, const std::vector<std::string>& algs);
  // How often the document was fetched.
  int64_t Fetches() const { return fetches_.load(); }

 private:
  base::Result<std::shared_ptr<const KeySet>> current(const base::Context& ctx, const Compact& token);

  Fetch fetch_;
  base::Duration minRefresh_;
  std::mutex mu_;  // held while fetching, so one fetch serves all waiting
  std::shared_ptr<const KeySet> keys_;
  std::chrono::steady_clock::time_point fetchedAt_{};
  std::atomic<int64_t> fetches_{0};
};

}  // namespace tavmo::jose
