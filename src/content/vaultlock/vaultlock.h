// The write lock of end-to-end vaults: any number of sessions read a vault,
// one at a time writes new packs and commits index generations.
//
// A lock is a lease kept in the catalogue (one vault_locks row per tenant
// and vault id, changed only by compare-and-set on its revision): a bearer
// token handed to the writer once and stored only as its SHA-256, a lease
// the writer renews every minute, an idle time after which a writer that
// renews without writing loses the lock, and a one-minute window that keeps
// an index upload in progress from being overtaken. Nothing times a lock
// out: the next operation on the row closes a lapsed lock and reports how
// it ended through OnEnded.
//
// A Service is safe for concurrent use: the row is the only shared state.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "catalogue/db/areas/collaboration.h"
#include "catalogue/model/sharing.h"

namespace tavmo::vaultlock {

inline const base::Sentinel ErrLocked{"the vault is locked by another session"};
inline const base::Sentinel ErrLost{"the vault's write lock was lost"};
inline const base::Sentinel ErrIndexRunning{"an index write of this lock is still running"};
inline const base::Sentinel ErrBusy{"the vault's lock row kept changing; try again"};
inline const base::Sentinel ErrIdleRange{"the idle time is 1 to 10 minutes"};

inline constexpr int kLeaseSeconds = 60;
inline constexpr int64_t kLeaseMs = 60'000;
inline constexpr int64_t kIndexWindowMs = 60'000;
inline constexpr int kMinIdleMinutes = 1;
inline constexpr int kMaxIdleMinutes = 10;
inline constexpr int kDefaultIdleMinutes = 3;
inline constexpr int kAttempts = 8;
inline constexpr size_t kTokenBytes = 32;

// The client kinds a lock is taken for: "web", "desktop", "cli", "mount".
bool KnownClient(std::string_view client);

struct Key {
  int64_t Tenant = 0;
  std::string Vault;  // the vault id, 32 lower-case hex digits
};

struct Place {
  int64_t StorageID = 0;
  std::string Path;
};

struct Holder {
  int64_t UserID = 0;
  std::string Name;
  std::string Client;
  std::string Label;
  bool operator==(const Holder&) const = default;
};

struct Taken {
  std::string Token;  // given out once
  int LeaseSeconds = kLeaseSeconds;
  int IdleSeconds = 0;
  base::Time ExpiresAt;
  base::Time IdleUntil;
};

struct Renewed {
  base::Time ExpiresAt;
  base::Time IdleUntil;
};

// Who holds a vault, as State reports it.
class Lock {
 public:
  vaultlock::Holder Holder;
  base::Time Since;
  base::Time ExpiresAt;
  // Whether token is this lock's own.
  bool HeldBy(std::string_view token) const;

 private:
  friend class Service;
  std::string tokenHash_;
};

// How a lock ended; By is the breaker of a "broken" lock.
struct Ended : Key, Place {
  vaultlock::Holder Holder;
  std::string Reason;  // "expired", "idle", "released", "locked_idle", "broken"
  std::optional<vaultlock::Holder> By;
  int64_t FirstGen = 0;
  int64_t LastGen = 0;
  base::Time Since;
  base::Time At;
};

// The refusal of Take while another session writes; unwraps to ErrLocked.
struct LockedError {
  vaultlock::Holder Holder;
  base::Time Since;
  base::Duration RetryAfter{};
  base::Error AsError() const;
};

// Why a session's lock is gone: "taken", "broken", "released", "expired"
// or "idle"; Holder names who took it over or broke it. Unwraps to ErrLost.
struct LostError {
  std::string Reason;
  std::optional<vaultlock::Holder> Holder;
  base::Error AsError() const;
};

// The lower-case hex SHA-256 of the 32 bytes a token's unpadded base64url
// text carries; nothing for any other text.
std::optional<std::string> HashToken(std::string_view token);

// What the service needs of the catalogue (the catalogue store has it).
class Store {
 public:
  virtual ~Store() = default;
  virtual base::Result<int64_t> GetVaultIdleMinutes(const base::Context& ctx, int64_t user_id) = 0;
  virtual base::Result<std::optional<model::VaultLock>> GetVaultLock(const base::Context& ctx, int64_t tenant,
                                                                     std::string_view vault) = 0;
  virtual base::Result<bool> InsertVaultLock(const base::Context& ctx, model::VaultLock& row) = 0;
  virtual base::Status SetVaultIdleMinutes(const base::Context& ctx, int64_t user_id, int64_t minutes) = 0;
  virtual base::Result<bool> UpdateVaultLock(const base::Context& ctx, model::VaultLock& row, int64_t rev) = 0;
};

// The catalogue store as the service's Store.
std::shared_ptr<Store> CatalogueStore(std::shared_ptr<db::CollaborationStore> store);

class Service {
 public:
  using Clock = std::function<base::Time()>;
  // n random bytes or an error; the system's secure source by default.
  using Random = std::function<base::Result<std::string>(size_t n)>;
  using EndedFunc = std::function<void(const base::Context& ctx, const Ended& ended)>;

  explicit Service(std::shared_ptr<vaultlock::Store> store, Clock clock = nullptr, Random random = nullptr);

  // Called after each write that ended a lock, on the writing task; set
  // before serving.
  EndedFunc OnEnded;

  base::Result<Taken> Take(const base::Context& ctx, int64_t tenant, std::string_view vault, int64_t storage_id,
                           std::string_view path, int64_t user_id, std::string_view name, std::string_view client,
                           std::string_view label);
  base::Result<Renewed> Renew(const base::Context& ctx, int64_t tenant, std::string_view vault,
                              std::string_view token, bool active);
  // reason "locked_idle": the client's vault screen locked itself.
  base::Status Release(const base::Context& ctx, int64_t tenant, std::string_view vault, std::string_view token,
                       std::string_view reason);
  base::Result<std::optional<Ended>> Break(const base::Context& ctx, int64_t tenant, std::string_view vault,
                                           int64_t user_id, std::string_view name, std::string_view client,
                                           std::string_view label);
  base::Status BeginIndex(const base::Context& ctx, int64_t tenant, std::string_view vault, std::string_view token);
  base::Status EndIndex(const base::Context& ctx, int64_t tenant, std::string_view vault, std::string_view token,
                        int64_t generation, bool committed);
  base::Result<std::optional<Lock>> State(const base::Context& ctx, int64_t tenant, std::string_view vault);
  // The idle minutes Take uses for user: the stored ones when 1 to 10,
  // else 3.
  base::Result<int> IdleMinutes(const base::Context& ctx, int64_t user_id);

  const std::shared_ptr<vaultlock::Store>& LockStore() const { return store_; }

 private:
  struct change {
    bool write = false;
    std::vector<Ended> ended;
    base::Status err;
  };
  using ChangeFunc = std::function<change(model::VaultLock& row, bool exists, int64_t now)>;
  struct mutated {
    std::optional<model::VaultLock> row;
    base::Status err;
  };
  base::Result<mutated> mutate(const base::Context& ctx, int64_t tenant, std::string_view vault,
                               const ChangeFunc& fn);
  int64_t nowMs() const;

  std::shared_ptr<vaultlock::Store> store_;
  Clock clock_;
  Random random_;
};

}  // namespace tavmo::vaultlock
