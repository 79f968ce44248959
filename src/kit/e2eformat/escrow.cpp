#include "kit/e2eformat/escrow.h"

#include "base/strings.h"
#include "lib/crypto/hash.h"
#include "lib/crypto/rsa.h"

namespace tavmo::e2eformat {
namespace {

// The Base64 body of a PEM block or of a bare text: armour lines dropped,
// white space removed.
std::string StripArmour(std::string_view text) {
  std::string out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    line = base::TrimSpace(line);
    if (!line.starts_with("-----")) {
      for (char c : line) {
        if (c != '\t' && c != '\r' && c != ' ') out.push_back(c);
      }
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

}  // namespace

std::string EscrowKeyID(std::string_view der) { return base::HexEncode(crypto::Sha256(der).substr(0, 8)); }

base::Result<EscrowKey> ParseEscrowPublicKey(std::string_view text) {
  std::string body = StripArmour(text);
  if (body.empty()) return base::Fail(kErrNoEscrowKey);
  auto der = base::Base64Decode(body);
  if (!der) return base::Fail(base::Wrap(der.error(), "e2e: escrow public key is not valid base64"));
  auto key = crypto::PublicKey::FromSPKI(*der);
  if (!key) return base::Fail(base::Wrap(key.error(), "e2e: escrow public key is not a DER SPKI public key"));
  if (!key->IsRSA()) {
    return base::Fail(base::Errorf("e2e: escrow public key must be RSA ({} is not supported)", key->TypeName()));
  }
  if (key->Bits() < kMinEscrowBits) {
    return base::Fail(base::Errorf("e2e: escrow public key is {} bits, minimum is {}", key->Bits(), kMinEscrowBits));
  }
  EscrowKey out;
  out.KID = EscrowKeyID(*der);
  out.SPKI = base::Base64Encode(*der);
  out.Bits = key->Bits();
  out.Key = std::make_shared<const crypto::PublicKey>(std::move(*key));
  return out;
}

}  // namespace tavmo::e2eformat
