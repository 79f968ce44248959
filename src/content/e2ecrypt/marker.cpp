#include "content/e2ecrypt/marker.h"

#include <cmath>

#include <fmt/format.h>

#include "base/strings.h"
#include "base/utf8.h"
#include "content/e2ecrypt/errors.h"
#include "content/e2ecrypt/sealed.h"
#include "kit/e2eformat/escrow.h"
#include "lib/crypto/hmac.h"
#include "lib/crypto/kdf.h"
#include "lib/crypto/rsa.h"
#include "lib/json/raw.h"
#include "lib/json/text.h"

namespace tavmo::e2ecrypt {
namespace {

// What the password key seals to prove itself right (19 bytes), and the
// HKDF label of the recovery wrapping key (21 bytes).
constexpr std::string_view kVerifyText = "tavmo-e2e-verify-v1";
constexpr std::string_view kRecoveryLabel = "tavmo-e2e-recovery-v1";
static_assert(kVerifyText.size() == 19 && kRecoveryLabel.size() == 21);
constexpr std::string_view kCrockford = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
constexpr std::string_view kMarkerPath = ".tavmo-e2e.json";

base::Result<crypto::Secret> PasswordKey(const base::Context& ctx, std::string_view password, std::string_view salt,
                                         int64_t iter) {
  auto k = crypto::Pbkdf2Sha256(ctx, password, salt, static_cast<int>(iter), kFolderKeySize);
  if (!k) return base::Fail(k.error());
  return crypto::Secret::Take(std::move(*k));
}

base::Result<crypto::Secret> RecoveryWrapKey(std::string_view recovery, std::string_view salt) {
  auto k = crypto::HkdfSha256(recovery, salt, kRecoveryLabel, kFolderKeySize);
  if (!k) return base::Fail(k.error());
  return crypto::Secret::Take(std::move(*k));
}

// --- reading -------------------------------------------------------------

using json::RawKind;
using json::RawValue;

bool Absent(const RawValue* v) { return v == nullptr || v->IsNull(); }

// A member that must be a string when present (null reads as absent).
bool StringMember(const RawValue& obj, std::string_view name, std::optional<std::string>& out) {
  const RawValue* v = obj.Find(name);
  if (Absent(v)) return true;
  if (v->kind != RawKind::kString) return false;
  out = v->text;
  return true;
}

bool WholeNumber(const RawValue& v, double lo, double hi, int64_t& out) {
  auto d = json::RawDouble(v);
  if (!d || std::floor(*d) != *d || *d < lo || *d > hi) return false;
  out = static_cast<int64_t>(*d);
  return true;
}

std::optional<NamesSlot> ReadNamesSlot(const RawValue* v) {
  if (Absent(v) || v->kind != RawKind::kObject) return std::nullopt;
  NamesSlot s;
  std::optional<std::string> alg, enc, key, root;
  if (!StringMember(*v, "alg", alg) || !StringMember(*v, "enc", enc) || !StringMember(*v, "key", key) ||
      !StringMember(*v, "root_id", root)) {
    return std::nullopt;
  }
  s.Alg = alg.value_or("");
  s.Enc = enc.value_or("");
  s.Key = key.value_or("");
  s.RootID = root.value_or("");
  s.Long = 0;
  if (const RawValue* l = v->Find("long"); !Absent(l)) {
    int64_t n = 0;
    if (l->kind != RawKind::kNumber || !WholeNumber(*l, -1e9, 1e9, n)) return std::nullopt;
    s.Long = static_cast<int>(n);
  }
  if (const RawValue* p = v->Find("pending"); !Absent(p)) {
    if (p->kind != RawKind::kBool) return std::nullopt;
    s.Pending = p->text == "true";
  }
  return s;
}

}  // namespace

bool NamesSlot::Valid() const {
  if (Alg != "AES-SIV-512" || Enc != "b64url" || Key.empty() || Long < 64 || Long > 255) return false;
  auto id = B64urlDecode(RootID);
  return id && id->size() == kDirIDSize;
}

base::Result<Marker> ParseMarker(std::string_view bytes, Marker* partial) {
  auto parsed = json::ParseRaw(bytes);
  if (!parsed || parsed->kind != RawKind::kObject) return base::Fail(kErrNotMarker);
  const RawValue& root = *parsed;
  Marker m;
  // Members of the wrong type make the file unreadable as a whole.
  std::optional<std::string> salt, verify, fmk, fmkPw;
  if (!StringMember(root, "salt", salt) || !StringMember(root, "verify", verify) || !StringMember(root, "fmk", fmk) ||
      !StringMember(root, "fmk_pw", fmkPw)) {
    return base::Fail(kErrNotMarker);
  }
  const RawValue* v = root.Find("v");
  const RawValue* iter = root.Find("iter");
  if (Absent(v) || Absent(iter) || !salt || !verify) return base::Fail(kErrNotMarker);
  if (v->kind != RawKind::kNumber || iter->kind != RawKind::kNumber) return base::Fail(kErrNotMarker);
  int64_t version = 0;
  if (!WholeNumber(*v, 1, 3, version)) return base::Fail(kErrNotMarker);
  m.V = static_cast<int>(version);
  if (!WholeNumber(*iter, 1, static_cast<double>(kMaxIterations), m.Iter)) return base::Fail(kErrNotMarker);
  auto saltBytes = base::Base64Decode(*salt);
  if (!saltBytes) return base::Fail(kErrNotMarker);
  m.Salt = std::move(*saltBytes);
  m.Verify = *verify;
  m.FmkPw = fmkPw.value_or("");
  if (const RawValue* rk = root.Find("rk"); !Absent(rk)) {
    std::optional<std::string> rs, rb;
    if (rk->kind != RawKind::kObject || !StringMember(*rk, "salt", rs) || !StringMember(*rk, "blob", rb)) {
      return base::Fail(kErrNotMarker);
    }
    m.Rk = RecoverySlot{rs.value_or(""), rb.value_or("")};
  }
  if (const RawValue* esc = root.Find("esc"); !Absent(esc)) {
    std::optional<std::string> a, b, c;
    if (esc->kind != RawKind::kObject || !StringMember(*esc, "kid", a) || !StringMember(*esc, "alg", b) ||
        !StringMember(*esc, "blob", c)) {
      return base::Fail(kErrNotMarker);
    }
  }
  if (m.V >= 2) {
    if (!fmk || (*fmk != "kek" && *fmk != "wrapped")) return base::Fail(kErrNotMarker);
    if (*fmk == "wrapped" && !fmkPw) return base::Fail(kErrNotMarker);
    m.Fmk = *fmk;
  }
  const RawValue* req = root.Find("req");
  const RawValue* names = root.Find("names");
  const RawValue* rekey = root.Find("rekey");
  const RawValue* conv = root.Find("conv");
  const RawValue* vault = root.Find("vault");
  if (m.V < 3) {
    if (!Absent(req) || !Absent(names) || !Absent(rekey) || !Absent(conv) || !Absent(vault)) {
      return base::Fail(kErrNotMarker);
    }
    return m;
  }
  if (Absent(req) || req->kind != RawKind::kArray) return base::Fail(kErrNotMarker);
  bool hasNames = false, hasRekey = false, hasConv = false, hasVault = false;
  std::vector<std::string> unknown;
  for (const auto& item : req->items) {
    if (item.kind != RawKind::kString) return base::Fail(kErrNotMarker);
    m.Req.push_back(item.text);
    if (item.text == "names") {
      hasNames = true;
    } else if (item.text == "rekey") {
      hasRekey = true;
    } else if (item.text == "conv") {
      hasConv = true;
    } else if (item.text == "vault") {
      hasVault = true;
    } else {
      unknown.push_back(item.text);
    }
  }
  if (hasConv) {
    if (Absent(conv) || conv->kind != RawKind::kObject) return base::Fail(kErrNotMarker);
    const RawValue* pending = conv->Find("pending");
    if (pending == nullptr || pending->kind != RawKind::kBool || pending->text != "true") {
      return base::Fail(kErrNotMarker);
    }
    m.ConvPending = true;
  } else if (!Absent(conv)) {
    return base::Fail(kErrNotMarker);
  }
  m.Names = ReadNamesSlot(names);
  if (hasNames && (!m.Names || !m.Names->Valid())) return base::Fail(kErrNotMarker);
  if (hasRekey) {
    if (m.Fmk != "wrapped" || Absent(rekey) || rekey->kind != RawKind::kObject) return base::Fail(kErrNotMarker);
    std::optional<std::string> from;
    if (!StringMember(*rekey, "from", from) || !from || from->empty()) return base::Fail(kErrNotMarker);
    RekeySlot slot{*from, false};
    if (const RawValue* p = rekey->Find("pending"); !Absent(p)) {
      if (p->kind != RawKind::kBool) return base::Fail(kErrNotMarker);
      slot.Pending = p->text == "true";
    }
    m.Rekey = slot;
  } else if (!Absent(rekey)) {
    return base::Fail(kErrNotMarker);
  }
  auto unsupported = [&](std::vector<std::string> features) -> base::Result<Marker> {
    if (partial != nullptr) *partial = m;
    return base::Fail(Unsupported(std::move(features)));
  };
  if (!unknown.empty()) return unsupported(std::move(unknown));
  if (hasVault) {
    if (!Absent(vault) && vault->kind == RawKind::kObject) {
      int64_t format = 0;
      if (const RawValue* fv = vault->Find("v"); fv != nullptr && fv->kind == RawKind::kNumber &&
                                                 WholeNumber(*fv, 0, 1000000, format) && format > 1) {
        return unsupported({fmt::format("vault format {}", format)});
      }
    }
    if (!Absent(names) || !Absent(rekey) || !Absent(conv)) return base::Fail(kErrNotMarker);
    auto info = e2eformat::ParseVaultKeyFile(bytes);
    if (!info.Vault || info.Err) return base::Fail(kErrNotMarker);
    m.Vault = std::move(info.Info);
  }
  return m;
}

// --- opening -------------------------------------------------------------

base::Result<Keys> Marker::WithNames(crypto::Secret fmk) const {
  Keys keys;
  if (Rekey) {
    auto prev = OpenValue(fmk.view(), Rekey->From);
    if (!prev || prev->size() != kFolderKeySize) {
      return base::Fail(Corrupt(kMarkerPath, "its re-key slot does not open under this folder's key (damaged)"));
    }
    keys.Previous = std::move(*prev);
  }
  bool listed = false;
  for (const auto& f : Req) listed = listed || f == "names";
  if (V == 3 && Names && listed) {
    auto raw = OpenValue(fmk.view(), Names->Key);
    if (!raw || raw->size() != kNameKeySize) {
      return base::Fail(Corrupt(kMarkerPath, "its name-key slot does not open under this folder's key (damaged)"));
    }
    auto root = B64urlDecode(Names->RootID);
    auto key = NewNameKey(raw->view(), Names->Long, root && root->size() == kDirIDSize ? *root : std::string());
    if (!key) return base::Fail(key.error());
    keys.Names = std::move(*key);
  }
  keys.FMK = std::move(fmk);
  return keys;
}

base::Result<Keys> Marker::UnlockPassword(const base::Context& ctx, std::string_view password) const {
  crypto::Secret pk = TRY(PasswordKey(ctx, password, Salt, Iter));
  auto check = OpenValue(pk.view(), Verify);
  if (!check || !crypto::ConstantTimeEqual(check->view(), kVerifyText)) return base::Fail(kErrWrongPassword);
  if (V == 1 || Fmk == "kek") return WithNames(std::move(pk));
  auto fmk = OpenValue(pk.view(), FmkPw);
  if (!fmk || fmk->size() != kFolderKeySize) {
    return base::Fail(Corrupt(kMarkerPath, "the password opens it, but its folder-key slot is damaged"));
  }
  return WithNames(std::move(*fmk));
}

base::Result<Keys> Marker::UnlockRecoveryKey(std::string_view recoveryKey) const {
  if (V == 1 || !Rk) return base::Fail(kErrWrongRecoveryKey);
  auto rk = ParseRecoveryKey(recoveryKey);
  if (!rk) return base::Fail(kErrWrongRecoveryKey);
  auto salt = base::Base64Decode(Rk->Salt);
  if (!salt) return base::Fail(kErrWrongRecoveryKey);
  crypto::Secret wrap = TRY(RecoveryWrapKey(rk->view(), *salt));
  auto fmk = OpenValue(wrap.view(), Rk->Blob);
  if (!fmk || fmk->size() != kFolderKeySize) return base::Fail(kErrWrongRecoveryKey);
  return WithNames(std::move(*fmk));
}

// --- creating ------------------------------------------------------------

base::Result<Created> CreateFolder(const base::Context& ctx, std::string_view password, int64_t iter,
                                   std::string_view escrowKey, bool names, bool namesPending, RandomSource* rnd) {
  if (std::string p = PasswordProblem(password); !p.empty()) return base::Fail(p);
  if (iter > kMaxIterations) return base::Fail(base::Errorf("e2e: at most {} iterations", kMaxIterations));
  std::string salt = TRY(RandomBytes(rnd, 16));
  if (iter < kMinIterations) iter = kMinIterations;
  crypto::Secret pk = TRY(PasswordKey(ctx, password, salt, iter));
  crypto::Secret fmk = crypto::Secret::Take(TRY(RandomBytes(rnd, kFolderKeySize)));
  std::string verify = TRY(SealValue(pk.view(), kVerifyText, rnd));
  std::string fmkPw = TRY(SealValue(pk.view(), fmk.view(), rnd));
  crypto::Secret recovery = crypto::Secret::Take(TRY(RandomBytes(rnd, kRecoveryKeySize)));
  std::string rkSalt = TRY(RandomBytes(rnd, 16));
  crypto::Secret wrap = TRY(RecoveryWrapKey(recovery.view(), rkSalt));
  std::string rkBlob = TRY(SealValue(wrap.view(), fmk.view(), rnd));

  std::string out = "{";
  json::AppendKey(out, "v");
  json::AppendValue(out, names ? 3 : 2);
  json::AppendKey(out, "salt");
  json::AppendValue(out, base::Base64Encode(salt));
  json::AppendKey(out, "iter");
  json::AppendValue(out, iter);
  json::AppendKey(out, "verify");
  json::AppendValue(out, verify);
  json::AppendKey(out, "fmk");
  json::AppendValue(out, "wrapped");
  json::AppendKey(out, "fmk_pw");
  json::AppendValue(out, fmkPw);
  json::AppendKey(out, "rk");
  out += "{";
  json::AppendKey(out, "salt");
  json::AppendValue(out, base::Base64Encode(rkSalt));
  json::AppendKey(out, "blob");
  json::AppendValue(out, rkBlob);
  out += "}";
  if (!base::TrimSpace(escrowKey).empty()) {
    auto key = e2eformat::ParseEscrowPublicKey(escrowKey);
    if (!key) return base::Fail(key.error());
    if (!key->Key || !key->Key->IsRSA()) return base::Fail("e2e: the escrow key is not RSA");
    std::string blob = TRY(key->Key->OaepSha256Encrypt(fmk.view()));
    json::AppendKey(out, "esc");
    out += "{";
    json::AppendKey(out, "kid");
    json::AppendValue(out, key->KID);
    json::AppendKey(out, "alg");
    json::AppendValue(out, e2eformat::kEscrowAlg);
    json::AppendKey(out, "blob");
    json::AppendValue(out, base::Base64Encode(blob));
    out += "}";
  }
  std::optional<NameKey> nameKey;
  if (names) {
    crypto::Secret raw = crypto::Secret::Take(TRY(RandomBytes(rnd, kNameKeySize)));
    std::string rootID = TRY(RandomBytes(rnd, kDirIDSize));
    std::string sealedKey = TRY(SealValue(fmk.view(), raw.view(), rnd));
    nameKey = TRY(NewNameKey(raw.view(), kDefaultLongName, rootID));
    json::AppendKey(out, "req");
    json::AppendValue(out, std::vector<std::string>{"names"});
    json::AppendKey(out, "names");
    out += "{";
    json::AppendKey(out, "alg");
    json::AppendValue(out, "AES-SIV-512");
    json::AppendKey(out, "enc");
    json::AppendValue(out, "b64url");
    json::AppendKey(out, "long");
    json::AppendValue(out, kDefaultLongName);
    json::AppendKey(out, "key");
    json::AppendValue(out, sealedKey);
    json::AppendKey(out, "root_id");
    json::AppendValue(out, base::Base64RawURLEncode(rootID));
    if (namesPending) {
      json::AppendKey(out, "pending");
      json::AppendValue(out, true);
    }
    out += "}";
  }
  out += "}";
  Created c;
  c.Marker = std::move(out);
  c.RecoveryKey = FormatRecoveryKey(recovery.view());
  c.Keys.FMK = std::move(fmk);
  c.Keys.Names = std::move(nameKey);
  return c;
}

// --- texts ---------------------------------------------------------------

std::string PasswordProblem(std::string_view password) {
  size_t units = 0;
  for (size_t i = 0; i < password.size();) {
    auto d = base::DecodeRune(password, i);
    units += d.rune >= 0x10000 ? 2 : 1;
    i += d.width;
  }
  if (units < static_cast<size_t>(kMinPasswordUnits)) {
    return fmt::format("the password must be at least {} characters", kMinPasswordUnits);
  }
  return "";
}

std::string FormatRecoveryKey(std::string_view bytes) {
  std::string symbols;
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    acc = acc << 8 | c;
    bits += 8;
    while (bits >= 5) {
      symbols += kCrockford[(acc >> (bits - 5)) & 31];
      bits -= 5;
    }
  }
  if (bits > 0) symbols += kCrockford[(acc << (5 - bits)) & 31];
  std::string out;
  for (size_t i = 0; i < symbols.size(); i++) {
    if (i > 0 && i % 4 == 0) out += '-';
    out += symbols[i];
  }
  return out;
}

std::optional<crypto::Secret> ParseRecoveryKey(std::string_view text) {
  std::string s;
  for (char c : text) {
    if (c == '-' || c == ' ' || (c >= '\t' && c <= '\r')) continue;
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c == 'I' || c == 'L') c = '1';
    if (c == 'O') c = '0';
    s.push_back(c);
  }
  if (s.size() != 32) {
    crypto::Cleanse(s);
    return std::nullopt;
  }
  std::string out;
  uint64_t acc = 0;
  int bits = 0;
  for (char c : s) {
    size_t v = kCrockford.find(c);
    if (v == std::string_view::npos) {
      crypto::Cleanse(s);
      crypto::Cleanse(out);
      return std::nullopt;
    }
    acc = acc << 5 | v;
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>(acc >> bits));
    }
  }
  acc = 0;
  crypto::Cleanse(s);
  return crypto::Secret::Take(std::move(out));
}

std::string IterationNotice(int64_t iter) {
  if (iter <= kNoticeIterations) return "";
  return fmt::format("this folder asks for {} iterations", iter);
}

}  // namespace tavmo::e2ecrypt
