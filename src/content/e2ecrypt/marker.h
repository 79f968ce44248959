// The folder key file (".tavmo-e2e.json", the marker): everything that
// turns a password or a recovery key into the folder's keys, and nothing
// that lets the server do so.
//
//   password key  PBKDF2-HMAC-SHA-256(password, salt, iter), 32 bytes
//   folder key    32 random bytes, sealed under the password key (fmk_pw),
//                 under a key derived from the recovery key (rk) and
//                 optionally for the installation's escrow key (esc)
//   name key      64 random bytes for AES-SIV names, sealed under the
//                 folder key (names.key)
//   previous key  after a re-key, the old folder key sealed under the new
//                 one (rekey.from)
//
// Every key is wiped on every way out; Keys owns what it gives back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "content/e2ecrypt/names.h"
#include "content/e2ecrypt/random.h"
#include "kit/e2eformat/vault.h"
#include "lib/crypto/secret.h"

namespace tavmo::e2ecrypt {

inline constexpr int kMinIterations = 600000;
inline constexpr int64_t kMaxIterations = 100000000;
// Above this many iterations a tool says so before unlocking: opening may
// take minutes, and anyone who may write the folder can plant such a file.
inline constexpr int64_t kNoticeIterations = 10000000;
inline constexpr int kMinPasswordUnits = 8;
inline constexpr size_t kFolderKeySize = 32;
inline constexpr size_t kRecoveryKeySize = 20;

struct RecoverySlot {
  std::string Salt;  // standard Base64
  std::string Blob;  // sealed folder key
};

struct RekeySlot {
  std::string From;  // the previous folder key sealed under the current one
  bool Pending = false;
};

struct NamesSlot {
  std::string Alg = "AES-SIV-512";
  std::string Enc = "b64url";
  int Long = kDefaultLongName;
  std::string Key;     // the sealed name key
  std::string RootID;  // unpadded base64url of 16 bytes
  bool Pending = false;
  bool Valid() const;
};

struct Keys {
  crypto::Secret FMK;
  std::optional<NameKey> Names;
  std::optional<crypto::Secret> Previous;
};

struct Marker {
  int V = 0;
  std::string Salt;  // decoded
  int64_t Iter = 0;
  std::string Verify;
  std::string Fmk;  // "wrapped" or "kek"; empty for version 1
  std::string FmkPw;
  std::optional<RecoverySlot> Rk;
  std::vector<std::string> Req;
  std::optional<NamesSlot> Names;
  std::optional<RekeySlot> Rekey;
  bool ConvPending = false;
  std::optional<e2eformat::VaultInfo> Vault;

  // Opening runs PBKDF2 with the file's count and stops when ctx ends.
  base::Result<Keys> UnlockPassword(const base::Context& ctx, std::string_view password) const;
  base::Result<Keys> UnlockRecoveryKey(std::string_view recoveryKey) const;
  // The folder key's other steps once it is known (re-key and name slots).
  base::Result<Keys> WithNames(crypto::Secret fmk) const;
};

struct Created {
  std::string Marker;  // the key file's JSON bytes
  ::tavmo::e2ecrypt::Keys Keys;
  std::string RecoveryKey;  // its text form
};

// Makes a new key file. iter below 600,000 is raised to it; a blank
// escrowKey makes no escrow slot; names makes a name-key slot (pending
// when namesPending) and a version 3 file with req ["names"].
base::Result<Created> CreateFolder(const base::Context& ctx, std::string_view password, int64_t iter,
                                   std::string_view escrowKey, bool names, bool namesPending,
                                   RandomSource* rnd = nullptr);

// Reads a key file. Features this reader does not know give an error with
// an UnsupportedError payload, and the marker read so far in *partial
// when given. Every other broken rule is kErrNotMarker.
base::Result<Marker> ParseMarker(std::string_view bytes, Marker* partial = nullptr);

// "" when acceptable, else "the password must be at least 8 characters"
// (counted in UTF-16 code units).
std::string PasswordProblem(std::string_view password);

// 20 bytes as 32 Crockford base32 symbols in eight groups of four, joined
// by "-"; parsing takes any case, drops white space and "-", and reads I
// and L as 1 and O as 0.
std::string FormatRecoveryKey(std::string_view bytes);
std::optional<crypto::Secret> ParseRecoveryKey(std::string_view text);

// "this folder asks for N iterations" when N is above kNoticeIterations.
std::string IterationNotice(int64_t iter);

}  // namespace tavmo::e2ecrypt
