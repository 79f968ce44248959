// What the client reads about end-to-end encrypted folders and vaults: the
// answer of a clean-up, the state of a vault, its listings, its write lock
// and a vault's refusals. The encrypted bytes themselves are never looked
// into here. Plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "base/time.h"

namespace tavmo::cliclient {

struct E2ECleanupResult {
  int64_t VersionsDeleted = 0;
  int64_t TrashPurged = 0;
  int64_t ThumbnailsDropped = 0;
  int64_t IndexCleared = 0;
};

// A point in time read leniently: null or "" is the zero time, a string an
// RFC 3339 time, a number milliseconds since 1970.
struct VaultTime {
  base::Time T = base::kZeroTime;
};
base::Result<VaultTime> parseVaultTime(const nlohmann::json& j);

// Who holds a vault's write lock.
struct VaultHolder {
  std::string Name;
  std::string Client;
  std::string Label;
  // "backup (laptop)", "someone" without a name.
  std::string String() const;
};

struct VaultLockInfo {
  VaultHolder Holder;
  VaultTime Since;
  VaultTime ExpiresAt;
  bool Mine = false;
};

struct VaultState {
  std::string VaultID;
  int64_t PackLog2 = 0;
  uint64_t Generation = 0;
  std::optional<VaultLockInfo> Lock;
};

struct VaultListItem {
  uint64_t Generation = 0;  // index generations
  std::string ID;           // packs
  int64_t Size = 0;
  VaultTime MTime;
};

struct VaultLock {
  std::string Token;  // sent with every write, in X-Tavmo-Vault-Lock only
  uint64_t Generation = 0;
  int64_t LeaseSeconds = 0;
  int64_t IdleSeconds = 0;
  VaultTime ExpiresAt;
};

struct VaultRenewal {
  VaultTime ExpiresAt;
  VaultTime IdleUntil;
};

// A refusal of the vault API, as the payload of its error.
struct VaultError {
  int Status = 0;
  std::string Code;
  std::string Message;
  std::optional<VaultHolder> Holder;
  base::Time Since = base::kZeroTime;
  int64_t RetryAfter = 0;
  std::string Reason;
  uint64_t Latest = 0;
  // "HTTP 409 VAULT_LOCKED: held by backup", or "HTTP 409: ..." when the
  // code says nothing more.
  std::string Error() const;
};

// The vault refusal err carries, or nullptr.
const VaultError* AsVaultError(const base::Error& err);

inline const base::Sentinel ErrTooLarge{"the file is larger than it may be"};

// The header a write under a vault's lock carries its token in.
inline constexpr std::string_view kVaultLockHeader = "X-Tavmo-Vault-Lock";
// The most ReadWhole reads.
inline constexpr int64_t kMaxWholeRead = 64 << 20;

}  // namespace tavmo::cliclient
