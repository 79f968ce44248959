#include "kit/plugsig/plugsig.h"

#include <algorithm>

#include "base/strings.h"
#include "lib/crypto/ed25519.h"

namespace tavmo::plugsig {
namespace {

// The text cut to its first 12 bytes followed by "…" when it is longer.
std::string quotedKey(std::string_view text) {
  if (text.size() <= 12) return base::Quote(text);
  return base::Quote(std::string(text.substr(0, 12)) + "…");
}

std::optional<std::string> hexOrBase64(std::string_view text) {
  if (auto b = base::HexDecode(text)) return std::move(*b);
  if (auto b = base::Base64Decode(text)) return std::move(*b);
  return std::nullopt;
}

base::Error invalid(std::string_view why) {
  return base::Error(std::string(kErrSignatureInvalid.message()) + ": " + std::string(why))
      .WithSentinel(kErrSignatureInvalid);
}

base::Result<std::string> decodeSignature(std::string_view text) {
  text = base::TrimSpace(text);
  if (text.empty()) return base::Fail(kErrSignatureRequired);
  auto sig = hexOrBase64(text);
  if (!sig) return base::Fail(invalid("neither hex nor base64"));
  return std::move(*sig);
}

// A text of hex digits of some digest's length: a digest, which signer and
// verifier both write in lower case.
bool isHexDigest(std::string_view text) {
  if (text.size() < 32 || text.size() % 2 != 0) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

// The first key that made sig over message, or none.
std::optional<PublicKey> signer(const std::vector<PublicKey>& keys, std::string_view message, std::string_view sig) {
  for (const PublicKey& k : keys) {
    auto ok = crypto::Ed25519Verify(k, message, sig);
    if (ok && *ok) return k;
  }
  return std::nullopt;
}

}  // namespace

base::Result<PublicKey> ParsePublicKey(std::string_view text) {
  text = base::TrimSpace(text);
  if (auto b = base::HexDecode(text); b && b->size() == crypto::kEd25519PublicKeySize) return std::move(*b);
  if (auto c = base::Base64Decode(text); c && c->size() == crypto::kEd25519PublicKeySize) return std::move(*c);
  return base::Fail(base::Errorf("not a {}-byte ed25519 public key in hex or base64", crypto::kEd25519PublicKeySize));
}

base::Result<std::vector<PublicKey>> ParsePublicKeys(const std::vector<std::string>& texts) {
  std::vector<PublicKey> out;
  out.reserve(texts.size());
  for (const std::string& raw : texts) {
    auto key = ParsePublicKey(raw);
    if (!key) return base::Fail(base::Errorf("trusted key {}: {}", quotedKey(raw), key.error().message()));
    out.push_back(std::move(*key));
  }
  return out;
}

base::Result<Verdict> VerifyDetached(const std::vector<PublicKey>& keys, std::string_view text,
                                     std::string_view signature) {
  if (keys.empty()) return Verdict::kUnverified;
  std::string sig = TRY(decodeSignature(signature));
  std::string signed_text = isHexDigest(text) ? base::ToLower(text) : std::string(text);
  if (signer(keys, signed_text, sig)) return Verdict::kVerified;
  return base::Fail(invalid("does not verify against any trusted key"));
}

BuildClaim BuildClaim::Normal() const {
  BuildClaim n;
  n.Name = std::string(base::TrimSpace(Name));
  std::string_view v = base::TrimSpace(Version);
  if (v.starts_with('v')) v.remove_prefix(1);
  n.Version = std::string(v);
  n.Platform = base::ToLower(base::TrimSpace(Platform));
  n.SHA256 = base::ToLower(base::TrimSpace(SHA256));
  return n;
}

std::string BuildClaim::Payload() const {
  BuildClaim n = Normal();
  return std::string(kBuildClaimLabel) + "\n" + n.Name + "\n" + n.Version + "\n" + n.Platform + "\n" + n.SHA256;
}

bool BuildClaim::Complete() const {
  BuildClaim n = Normal();
  return !n.Name.empty() && !n.Version.empty() && !n.Platform.empty() && !n.SHA256.empty();
}

std::string BuildClaim::Describe() const {
  BuildClaim n = Normal();
  return n.Name + " " + (n.Version.empty() ? "(no version named)" : n.Version) + " on " + n.Platform;
}

base::Result<BuildVerdict> VerifyBuild(const std::vector<PublicKey>& keys, const BuildClaim& claim,
                                       std::string_view signature) {
  if (keys.empty()) return BuildVerdict{};
  std::string sig = TRY(decodeSignature(signature));
  if (claim.Complete()) {
    if (auto k = signer(keys, claim.Payload(), sig)) return BuildVerdict{Verdict::kVerified, std::move(*k), false};
  }
  if (auto k = signer(keys, claim.Normal().SHA256, sig)) return BuildVerdict{Verdict::kVerified, std::move(*k), true};
  return base::Fail(invalid("does not verify against any trusted key for " + claim.Describe()));
}

}  // namespace tavmo::plugsig
