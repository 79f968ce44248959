// The installation's escrow public key as operators and tools give it: an
// RSA key of at least 2048 bits as a DER SubjectPublicKeyInfo in standard
// Base64, bare or in a PEM block, on one line or many. Its key id is the
// first 8 bytes of the SHA-256 of the DER bytes, in lower-case hex.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tavmo::crypto {
class PublicKey;
}

namespace tavmo::e2eformat {

inline constexpr std::string_view kEscrowAlg = "RSA-OAEP-256";
inline constexpr int kMinEscrowBits = 2048;

inline const base::Sentinel kErrNoEscrowKey{"e2e: no escrow key configured"};

struct EscrowKey {
  std::string KID;   // 16 lower-case hex digits
  std::string SPKI;  // the DER bytes in standard Base64 (canonical form)
  int Bits = 0;      // the modulus length
  // The parsed key; null for a key made by hand.
  std::shared_ptr<const crypto::PublicKey> Key;
};

base::Result<EscrowKey> ParseEscrowPublicKey(std::string_view text);

std::string EscrowKeyID(std::string_view der);

}  // namespace tavmo::e2eformat
