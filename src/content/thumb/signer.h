// Signed thumbnail addresses: a short query ("exp=..&ten=..&sig=..") that
// lets whoever holds a thumbnail address fetch it until the expiry, bound
// to the node and to the tenant that owned the node's storage when it was
// signed.
//
// The key is the catalogue setting "thumb_signing_key" (seeded on first
// use, so addresses survive restarts; sealed with the server's secret key
// when one is set) and lives in a wiped buffer in memory. One Signer is shared by every request; all operations are safe
// for concurrent use.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/log.h"
#include "base/time.h"
#include "catalogue/db/areas/settings.h"
#include "catalogue/db/areas/tenants.h"
#include "kit/secretbox/secretbox.h"
#include "lib/crypto/secret.h"

namespace tavmo::thumb {

inline constexpr std::string_view kSigningKeySetting = "thumb_signing_key";

class Signer {
 public:
  // keys holds the key setting; stamps (may be null) tells a storage's
  // tenant. A ttl that is not positive means 24 hours.
  Signer(std::shared_ptr<db::SettingsStore> keys, std::shared_ptr<db::TenantsStore> stamps, base::Duration ttl,
         base::Logger log = base::DefaultLogger());

  base::Duration TTL() const { return ttl_; }
  // The signed query without a tenant; empty when no key is available.
  std::string Query(int64_t node_id);
  // The query bound to the storage's tenant; empty when no key is
  // available or the tenant cannot be read.
  std::string QueryFor(int64_t node_id, int64_t storage_id);
  bool Verify(int64_t node_id, std::string_view exp, std::string_view sig);
  // Whether exp/ten/sig (as they came in the address) are a valid,
  // unexpired signature of node_id. A failed comparison reloads the key
  // once.
  bool VerifyIn(int64_t node_id, std::string_view exp, std::string_view ten, std::string_view sig);

  // The expiry of an address issued at now: now + ttl rounded down to a
  // step (counted from 0001-01-01 UTC), plus one step; Unix seconds.
  static int64_t ExpiryFor(base::Time now, base::Duration ttl);
  // Lower-case hex HMAC-SHA256 of "<node>.<exp>[.<tenant>]" under key.
  static std::string Sign(std::string_view key, int64_t node_id, int64_t exp, int64_t tenant);

  // Seals the key where it is stored (when the box is enabled); a key
  // stored in the clear by an older version is sealed at its next load.
  // Called once while the server is built.
  void SealWith(secretbox::Box box) { box_ = std::move(box); }

  // For tests: where now comes from.
  void SetClock(std::function<base::Time()> now) { now_ = std::move(now); }

 private:
  std::string query(int64_t node_id, int64_t tenant);
  // (tenant, found).
  std::pair<int64_t, bool> stampOf(int64_t storage_id);
  // A copy of the key for one use, wiped when it goes.
  crypto::Secret currentKey();
  crypto::Secret reloadKey();
  crypto::Secret loadOrSeedLocked();
  // The key of a stored value: sealed ones opened with the box.
  base::Result<crypto::Secret> openStored(std::string& stored) const;

  std::shared_ptr<db::SettingsStore> keys_;
  std::shared_ptr<db::TenantsStore> stamps_;
  secretbox::Box box_;
  base::Duration ttl_;
  base::Logger log_;
  std::function<base::Time()> now_ = base::Now;

  std::mutex mu_;
  bool loaded_ = false;
  crypto::Secret key_;

  struct stampEntry {
    int64_t tenant = 0;
    base::Time at;
  };
  std::mutex stampsMu_;
  std::unordered_map<int64_t, stampEntry> stampAt_;
};

}  // namespace tavmo::thumb
