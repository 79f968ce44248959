#include "content/appstore/signed.h"

#include <algorithm>
#include <set>
#include <utility>

#include "base/strings.h"
#include "content/appstore/canonical.h"
#include "content/appstore/patterns.h"
#include "kit/plugsig/plugsig.h"
#include "lib/json/raw.h"

namespace tavmo::appstore {
namespace {

base::Error notSigned(std::string_view why) {
  return base::Error(std::string(kErrNotSigned.message()) + ": " + std::string(why)).WithSentinel(kErrNotSigned);
}

base::Error withSentinel(const base::Sentinel& s, std::string_view tail) {
  return base::Error(std::string(s.message()) + std::string(tail)).WithSentinel(s);
}

// A string member of the envelope; absent and null read as empty.
base::Result<std::string> envelopeText(const json::RawValue& obj, std::string_view name) {
  const json::RawValue* m = obj.Find(name);
  if (m == nullptr || m->IsNull()) return std::string();
  if (m->kind != json::RawKind::kString) return base::Fail(notSigned("json: " + std::string(name) + " is not a string"));
  return m->text;
}

}  // namespace

base::Result<std::string> Key::PublicKey() const {
  auto key = plugsig::ParsePublicKey(Ed25519);
  if (!key) return base::Fail(base::Wrap(key.error(), "key " + base::Quote(ID)));
  return std::move(*key);
}

std::string Key::Fingerprint() const {
  auto key = PublicKey();
  return key ? sha256Hex(*key) : std::string();
}

base::Status KeySet::Validate() const {
  if (Keys.empty()) return base::Fail("the store publishes no keys");
  std::set<std::string, std::less<>> seen;
  for (const Key& k : Keys) {
    if (base::TrimSpace(k.ID).empty()) return base::Fail("a key has no id");
    if (!matchKeyID(k.ID)) {
      return base::Fail("key id " + base::Quote(k.ID) + " is not 1-64 characters of A-Z a-z 0-9 . _ -");
    }
    if (!seen.insert(k.ID).second) return base::Fail("key id " + base::Quote(k.ID) + " appears twice");
    if (k.Use != kUseIndex && k.Use != kUseArtifact) {
      return base::Fail("key " + base::Quote(k.ID) + ": unknown use " + base::Quote(k.Use));
    }
    if (!k.Status.empty() && k.Status != kStatusActive && k.Status != kStatusNext && k.Status != kStatusRetired) {
      return base::Fail("key " + base::Quote(k.ID) + ": unknown status " + base::Quote(k.Status));
    }
    if (auto pk = k.PublicKey(); !pk) return base::Fail(pk.error());
  }
  return base::Ok();
}

std::vector<Key> KeySet::TrustedKeys() const {
  std::vector<Key> out;
  for (const Key& k : Keys) {
    if (k.Use != kUseIndex || k.Status == kStatusRetired) continue;
    Key c = k;
    // One text per key: its bytes in lower-case hex. (Lower-casing the text
    // itself would turn a Base64 key into other bytes.)
    if (auto pk = k.PublicKey()) {
      c.Ed25519 = base::HexEncode(*pk);
    } else {
      c.Ed25519 = base::ToLower(base::TrimSpace(k.Ed25519));
    }
    out.push_back(std::move(c));
  }
  std::stable_sort(out.begin(), out.end(), [](const Key& a, const Key& b) { return a.ID < b.ID; });
  return out;
}

base::Result<Envelope> ParseEnvelope(std::string_view answer) {
  auto root = json::ParseRaw(answer);
  if (!root) return base::Fail(notSigned(root.error().message()));
  Envelope env;
  bool hasPayload = false;
  if (root->kind == json::RawKind::kObject) {
    if (const json::RawValue* p = root->Find("payload"); p != nullptr && !p->IsNull()) {
      env.Payload = std::string(answer.substr(p->begin, p->end - p->begin));
      hasPayload = true;
    }
    env.KeyID = TRY(envelopeText(*root, "key_id"));
    env.Signature = TRY(envelopeText(*root, "signature"));
  } else if (root->kind != json::RawKind::kNull) {
    return base::Fail(notSigned("json: the answer is not an object"));
  }
  if (!hasPayload || base::TrimSpace(env.KeyID).empty() || base::TrimSpace(env.Signature).empty()) {
    return base::Fail(notSigned("payload, key_id and signature are required"));
  }
  if (!matchKeyID(env.KeyID)) return base::Fail(notSigned("key_id is not 1-64 characters of A-Z a-z 0-9 . _ -"));
  return env;
}

base::Status Verify(const Envelope* env, const std::vector<Key>& trusted, std::string_view use) {
  if (env == nullptr) return base::Fail(kErrNotSigned);
  auto it = std::find_if(trusted.begin(), trusted.end(), [&](const Key& k) { return k.ID == env->KeyID; });
  if (it == trusted.end()) return base::Fail(withSentinel(kErrUntrustedKey, " (key_id " + base::Quote(env->KeyID) + ")"));
  const Key& key = *it;
  if (key.Use != use) {
    return base::Fail(withSentinel(kErrKeyOtherUse, ": key " + base::Quote(key.ID) + " is for " + base::Quote(key.Use) +
                                                        ", this answer needs " + base::Quote(use)));
  }
  if (!key.Status.empty() && key.Status != kStatusActive) {
    return base::Fail(withSentinel(kErrKeyInactive, ": key " + base::Quote(key.ID) + " is " + base::Quote(key.Status)));
  }
  std::string pub = TRY(key.PublicKey());
  auto digest = PayloadSHA256(env->Payload);
  if (!digest) return base::Fail(withSentinel(kErrBadSignature, ": " + digest.error().message()));
  auto verdict = plugsig::VerifyDetached({pub}, *digest, env->Signature);
  if (!verdict) return base::Fail(withSentinel(kErrBadSignature, ": " + verdict.error().message()));
  return base::Ok();
}

std::vector<std::string> Fingerprints(const std::vector<Key>& keys) {
  std::vector<std::string> lines;
  lines.reserve(keys.size());
  for (const Key& k : keys) lines.push_back(k.Use + ":" + k.ID + ":" + k.Fingerprint());
  std::sort(lines.begin(), lines.end());
  return lines;
}

std::vector<KeyView> viewsOf(const std::vector<Key>& keys) {
  std::vector<KeyView> out;
  out.reserve(keys.size());
  for (const Key& k : keys) out.push_back(KeyView{k.ID, k.Use, k.Status, k.Fingerprint()});
  return out;
}

}  // namespace tavmo::appstore
