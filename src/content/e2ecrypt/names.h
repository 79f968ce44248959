// Encrypted names: each name sealed deterministically with AES-SIV under
// the folder's 64-byte name key, bound to the 16-byte id of the folder that
// holds it, and stored as unpadded base64url. A folder's stored name ends
// in "." and its own id; a name too long for the storage becomes a stub
// (the SHA-256 of the encoded name, ".tvl") beside a sidecar
// ("<hash>.tvl.name") holding the encoded name.
//
// A NameKey is immutable and safe to share between threads.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "lib/crypto/siv.h"

namespace tavmo::e2ecrypt {

inline constexpr size_t kDirIDSize = 16;
inline constexpr size_t kNameKeySize = 64;
inline constexpr int kDefaultLongName = 220;

struct EncryptedName {
  std::string Stored;          // the name to store
  std::string Encoded;         // base64url of the sealed name
  std::string SidecarName;     // both empty unless a long-name stub is used
  std::string SidecarContent;
};

enum class StoredClass { Plain = 0, Encoded = 1, EncodedWithID = 2, Long = 3, LongWithID = 4, Sidecar = 5 };

struct StoredName {
  StoredClass Class = StoredClass::Plain;
  std::string Hash;     // classes 3, 4 and 5
  std::string Encoded;  // classes 1 and 2
  std::string DirID;    // classes 2 and 4: the 16 decoded bytes
};

enum class NameState { Decrypted = 0, Plain = 1, Unreadable = 2, Sidecar = 3 };

// Gives a sidecar's bytes by its name in the same folder, or nothing when
// there is no such file.
using SidecarReader = std::function<std::optional<std::string>(std::string_view name)>;

class NameKey {
 public:
  int Long = kDefaultLongName;  // the longest stored name before a stub
  std::string RootID;           // the folder's top-level id, 16 bytes

  // Seals name (normalised to NFC) for the folder with id dirID; ownID is
  // the entry's own folder id (none for a file).
  base::Result<EncryptedName> EncryptName(std::string_view name, std::string_view dirID,
                                          std::optional<std::string_view> ownID = std::nullopt) const;
  std::optional<std::string> DecryptEncoded(std::string_view encoded, std::string_view dirID) const;
  std::pair<std::string, NameState> DecryptStoredName(std::string_view stored, std::string_view dirID,
                                                      const SidecarReader& sidecars = nullptr) const;
  // An entry moved in from another folder: tries each candidate id (but
  // dirID) in order.
  std::optional<std::string> RecoverMoved(std::string_view stored, std::string_view dirID,
                                          const std::vector<std::string>& candidates,
                                          const SidecarReader& sidecars = nullptr) const;
  // The id of the folder named name inside the folder with id parent.
  base::Result<std::string> DeriveDirID(std::string_view parent, std::string_view name) const;
  // The id a stored folder name carries, else the id derived from it.
  base::Result<std::string> EffectiveDirID(std::string_view parent, std::string_view stored) const;

 private:
  friend base::Result<NameKey> NewNameKey(std::string_view key, int longName, std::string_view rootID);
  explicit NameKey(crypto::AesSiv siv) : siv_(std::make_shared<crypto::AesSiv>(std::move(siv))) {}
  std::optional<std::string> Open(std::string_view encoded, std::string_view dirID) const;
  std::shared_ptr<const crypto::AesSiv> siv_;
};

base::Result<NameKey> NewNameKey(std::string_view key, int longName, std::string_view rootID);

StoredName ClassifyStoredName(std::string_view stored);
// The encoded name behind a stored name: directly for classes 1 and 2,
// through a sidecar whose hash matches for classes 3 and 4.
std::optional<std::string> EncodedOf(std::string_view stored, const SidecarReader& sidecars);
// The sidecar's name of a stub (classes 3 and 4).
std::optional<std::string> SidecarNameFor(std::string_view stored);

// Whether a name may be written to a disk: "empty", "dot" ("." or ".."),
// "slash" ("/" or a backslash), "control" (below U+0020, or U+007F),
// "too_long" (256 bytes or more); an empty text when it may.
std::string NameProblem(std::string_view name);

// Strict unpadded base64url: not empty, only its alphabet, re-encoding
// gives the same text.
std::optional<std::string> B64urlDecode(std::string_view text);
// The base64url of text's SHA-256 (43 characters).
std::string Sha256B64url(std::string_view text);
// name in Unicode NFC; bytes that are not valid UTF-8 are left as they are.
std::string NFC(std::string_view name);

}  // namespace tavmo::e2ecrypt
