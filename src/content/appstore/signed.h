// What an app store signs and how it is checked: the keys a store publishes
// (/v1/keys.json), their fingerprints (what an administrator compares
// before trusting a store), the envelope a store wraps a signed answer in,
// and the verification of an envelope against the keys a store was
// trusted with. A store signs, with plain Ed25519, the ASCII bytes of the
// lower-case hex SHA-256 of the payload's canonical form (canonical.h).
//
// Pure functions of their arguments; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace tavmo::appstore {

inline const base::Sentinel kErrNotSigned{"not a signed answer"};
inline const base::Sentinel kErrUntrustedKey{"signed by a key this store was not trusted with"};
inline const base::Sentinel kErrKeyOtherUse{"signed by a key of another use"};
inline const base::Sentinel kErrKeyInactive{"signed by a key that is not active"};
inline const base::Sentinel kErrBadSignature{"signature does not verify"};

// Key uses and statuses.
inline constexpr std::string_view kUseIndex = "index";        // the catalogue and signed answers
inline constexpr std::string_view kUseArtifact = "artifact";  // storage plug-in builds
inline constexpr std::string_view kStatusActive = "active";   // (or empty) signs now
inline constexpr std::string_view kStatusNext = "next";       // published ahead of use
inline constexpr std::string_view kStatusRetired = "retired"; // no longer trusted

// One key a store publishes.
struct Key {
  std::string ID;       // "id": 1-64 of A-Z a-z 0-9 . _ -, unique in its set
  std::string Use;      // "use": "index" or "artifact"
  std::string Ed25519;  // "ed25519": 32 bytes as hex or standard Base64
  std::string Status;   // "status", left out when empty

  // The 32 key bytes; `key "<id>": not a 32-byte ed25519 public key in
  // hex or base64` when the text is neither.
  base::Result<std::string> PublicKey() const;
  // The lower-case hex SHA-256 of the key bytes (so the hex and the Base64
  // form of one key agree); "" when the key does not parse.
  std::string Fingerprint() const;
};

// A store's key document.
struct KeySet {
  std::vector<Key> Keys;  // "keys", in the store's order

  // The first fault, as a plain error whose message callers embed.
  base::Status Validate() const;
  // The index keys that are not retired, key text in its normal form,
  // sorted by id; empty when none qualifies.
  std::vector<Key> TrustedKeys() const;
};

// A key as administrators see it.
struct KeyView {
  std::string ID;           // "id"
  std::string Use;          // "use"
  std::string Status;       // "status", left out when empty
  std::string Fingerprint;  // "fingerprint"
};

// A signed answer.
struct Envelope {
  std::string Payload;    // "payload": the signed value, byte for byte as answered
  std::string KeyID;      // "key_id"
  std::string Signature;  // "signature": 64 bytes as hex or standard Base64
};

void to_json(nlohmann::json& j, const Key& v);
void from_json(const nlohmann::json& j, Key& v);
void to_json(nlohmann::json& j, const KeySet& v);
void from_json(const nlohmann::json& j, KeySet& v);
void to_json(nlohmann::json& j, const KeyView& v);
void from_json(const nlohmann::json& j, KeyView& v);

// The key set of a keys.json text ("json: ..." when it does not read).
base::Result<KeySet> DecodeKeySet(std::string_view text);

// Reads an answer as an envelope; other members are ignored. Refusals wrap
// kErrNotSigned.
base::Result<Envelope> ParseEnvelope(std::string_view answer);

// Checks the envelope against the trusted keys for the use the answer
// needs: the first key of its key_id, of that use, active, whose signature
// over the payload's digest verifies. The caller decodes the payload.
base::Status Verify(const Envelope* env, const std::vector<Key>& trusted, std::string_view use);

// "use:id:fingerprint" of each key (the fingerprint empty for a key that
// does not parse), sorted. Two lists hold the same keys for every trust
// decision when their lines are equal.
std::vector<std::string> Fingerprints(const std::vector<Key>& keys);

// Each key as administrators see it, in order.
std::vector<KeyView> viewsOf(const std::vector<Key>& keys);

}  // namespace tavmo::appstore
