#include "content/e2ecrypt/names.h"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include "base/strings.h"
#include "base/utf8.h"
#include "kit/e2eformat/e2eformat.h"
#include "kit/namefold/icu.h"
#include "lib/crypto/hash.h"

namespace tavmo::e2ecrypt {
namespace {

// The label mixed into folder-id derivations (16 bytes).
constexpr std::string_view kDirIDLabel = "tavmo-e2e-dir-v1";
static_assert(kDirIDLabel.size() == 16);

bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto d = base::DecodeRune(s, i);
    if (base::InvalidRune(d)) return false;
    i += d.width;
  }
  return true;
}

bool IsB64(std::string_view s) { return !s.empty() && e2eformat::IsBase64URLText(s); }

// The 16 bytes of a 22-character folder id, or nothing.
std::optional<std::string> DirIDOf(std::string_view s) {
  if (s.size() != 22) return std::nullopt;
  auto b = B64urlDecode(s);
  if (!b || b->size() != kDirIDSize) return std::nullopt;
  return b;
}

}  // namespace

std::string NFC(std::string_view name) {
  if (!ValidUTF8(name)) return std::string(name);
  const icu::Normalizer2& nfc = namefold::NFC();
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), static_cast<int32_t>(name.size())));
  UErrorCode status = U_ZERO_ERROR;
  if (nfc.isNormalized(u, status) && U_SUCCESS(status)) return std::string(name);
  status = U_ZERO_ERROR;
  icu::UnicodeString n = nfc.normalize(u, status);
  if (U_FAILURE(status)) return std::string(name);
  std::string out;
  n.toUTF8String(out);
  return out;
}

std::optional<std::string> B64urlDecode(std::string_view text) {
  if (!IsB64(text) || text.size() % 4 == 1) return std::nullopt;
  auto b = base::Base64RawURLDecode(text);
  if (!b || base::Base64RawURLEncode(*b) != text) return std::nullopt;
  return std::move(*b);
}

std::string Sha256B64url(std::string_view text) { return base::Base64RawURLEncode(crypto::Sha256(text)); }

std::string NameProblem(std::string_view name) {
  if (name.empty()) return "empty";
  if (name == "." || name == "..") return "dot";
  if (name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos) return "slash";
  for (char c : name) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return "control";
  }
  if (name.size() >= 256) return "too_long";
  return "";
}

base::Result<NameKey> NewNameKey(std::string_view key, int longName, std::string_view rootID) {
  if (key.size() != kNameKeySize) return base::Fail("e2e: name key must be 64 bytes");
  if (rootID.size() != kDirIDSize) return base::Fail("e2e: a folder id is 16 bytes");
  NameKey k(TRY(crypto::AesSiv::New(key)));
  k.Long = longName;
  k.RootID = std::string(rootID);
  return k;
}

base::Result<EncryptedName> NameKey::EncryptName(std::string_view name, std::string_view dirID,
                                                 std::optional<std::string_view> ownID) const {
  std::string n = NFC(name);
  if (std::string p = NameProblem(n); !p.empty()) return base::Fail("e2e: invalid name (" + p + ")");
  if (ownID && ownID->size() != kDirIDSize) return base::Fail("e2e: a folder id is 16 bytes");
  std::string sealed = TRY(siv_->Seal({dirID}, n));
  EncryptedName out;
  out.Encoded = base::Base64RawURLEncode(sealed);
  std::string suffix = ownID ? "." + base::Base64RawURLEncode(*ownID) : "";
  if (out.Encoded.size() + suffix.size() > static_cast<size_t>(Long)) {
    std::string hash = Sha256B64url(out.Encoded);
    out.Stored = hash + std::string(e2eformat::kLongStubExt) + suffix;
    out.SidecarName = hash + std::string(e2eformat::kSidecarExt);
    out.SidecarContent = out.Encoded;
  } else {
    out.Stored = out.Encoded + suffix;
  }
  return out;
}

std::optional<std::string> NameKey::Open(std::string_view encoded, std::string_view dirID) const {
  auto sealed = B64urlDecode(encoded);
  if (!sealed || sealed->size() <= crypto::kSivIvSize) return std::nullopt;
  auto plain = siv_->Open({dirID}, *sealed);
  if (!plain || !ValidUTF8(*plain)) return std::nullopt;
  return std::move(*plain);
}

std::optional<std::string> NameKey::DecryptEncoded(std::string_view encoded, std::string_view dirID) const {
  return Open(encoded, dirID);
}

std::pair<std::string, NameState> NameKey::DecryptStoredName(std::string_view stored, std::string_view dirID,
                                                             const SidecarReader& sidecars) const {
  StoredName c = ClassifyStoredName(stored);
  if (c.Class == StoredClass::Plain) return {std::string(stored), NameState::Plain};
  if (c.Class == StoredClass::Sidecar) return {"", NameState::Sidecar};
  auto encoded = EncodedOf(stored, sidecars);
  if (!encoded) return {"", NameState::Unreadable};
  if (auto name = Open(*encoded, dirID)) return {std::move(*name), NameState::Decrypted};
  if (c.Class == StoredClass::Encoded) return {std::string(stored), NameState::Plain};
  return {"", NameState::Unreadable};
}

std::optional<std::string> NameKey::RecoverMoved(std::string_view stored, std::string_view dirID,
                                                 const std::vector<std::string>& candidates,
                                                 const SidecarReader& sidecars) const {
  auto encoded = EncodedOf(stored, sidecars);
  if (!encoded) return std::nullopt;
  for (const auto& id : candidates) {
    if (id == dirID) continue;
    if (auto name = Open(*encoded, id)) return name;
  }
  return std::nullopt;
}

base::Result<std::string> NameKey::DeriveDirID(std::string_view parent, std::string_view name) const {
  std::string sealed = TRY(siv_->Seal({parent, kDirIDLabel}, NFC(name)));
  return sealed.substr(0, kDirIDSize);
}

base::Result<std::string> NameKey::EffectiveDirID(std::string_view parent, std::string_view stored) const {
  StoredName c = ClassifyStoredName(stored);
  if (c.Class == StoredClass::EncodedWithID || c.Class == StoredClass::LongWithID) return c.DirID;
  return DeriveDirID(parent, stored);
}

StoredName ClassifyStoredName(std::string_view s) {
  StoredName out;
  auto hash43 = [](std::string_view h) { return h.size() == 43 && IsB64(h); };
  // <hash>.tvl.name
  if (s.ends_with(e2eformat::kSidecarExt) && hash43(s.substr(0, s.size() - e2eformat::kSidecarExt.size()))) {
    out.Class = StoredClass::Sidecar;
    out.Hash = std::string(s.substr(0, 43));
    return out;
  }
  // <hash>.tvl.<id>
  if (s.size() == 43 + 5 + 22 && hash43(s.substr(0, 43)) && s.substr(43, 5) == ".tvl.") {
    if (auto id = DirIDOf(s.substr(48))) {
      out.Class = StoredClass::LongWithID;
      out.Hash = std::string(s.substr(0, 43));
      out.DirID = std::move(*id);
      return out;
    }
  }
  // <hash>.tvl
  if (s.size() == 47 && hash43(s.substr(0, 43)) && s.ends_with(e2eformat::kLongStubExt)) {
    out.Class = StoredClass::Long;
    out.Hash = std::string(s.substr(0, 43));
    return out;
  }
  // <encoded>.<id>
  size_t dot = s.find('.');
  if (dot != std::string_view::npos && dot >= 23 && s.size() - dot - 1 == 22 && IsB64(s.substr(0, dot))) {
    if (auto id = DirIDOf(s.substr(dot + 1))) {
      out.Class = StoredClass::EncodedWithID;
      out.Encoded = std::string(s.substr(0, dot));
      out.DirID = std::move(*id);
      return out;
    }
  }
  if (s.size() > 22 && IsB64(s)) {
    out.Class = StoredClass::Encoded;
    out.Encoded = std::string(s);
  }
  return out;
}

std::optional<std::string> EncodedOf(std::string_view stored, const SidecarReader& sidecars) {
  StoredName c = ClassifyStoredName(stored);
  if (c.Class == StoredClass::Encoded || c.Class == StoredClass::EncodedWithID) return c.Encoded;
  if ((c.Class != StoredClass::Long && c.Class != StoredClass::LongWithID) || !sidecars) return std::nullopt;
  auto content = sidecars(c.Hash + std::string(e2eformat::kSidecarExt));
  if (!content) return std::nullopt;
  std::string encoded(base::TrimSpace(*content));
  if (encoded.empty() || Sha256B64url(encoded) != c.Hash) return std::nullopt;
  return encoded;
}

std::optional<std::string> SidecarNameFor(std::string_view stored) {
  StoredName c = ClassifyStoredName(stored);
  if (c.Class != StoredClass::Long && c.Class != StoredClass::LongWithID) return std::nullopt;
  return c.Hash + std::string(e2eformat::kSidecarExt);
}

}  // namespace tavmo::e2ecrypt
