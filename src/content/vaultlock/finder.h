// Which vault a path of a storage lies in.
//
// A vault is an encrypted folder whose key file carries a vault block. The
// finder walks the catalogue to the nearest encrypted root, looks up its key
// file's row and reads the key file through the storage's driver only when
// no verdict for that row (size, ETag, modification time) is cached. It
// never fails: whatever cannot be looked up or read is no vault, and only
// verdicts read from a key file are kept.
//
// Safe for concurrent use.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "access/acl/acl.h"
#include "backends/storage/storage.h"
#include "catalogue/db/areas/nodes.h"
#include "kit/e2eformat/vault.h"
#include "kit/memcache/memcache.h"

namespace tavmo::vaultlock {

inline constexpr int kFinderEntries = 4096;
inline constexpr base::Duration kFinderTTL = base::minutes(30);
inline constexpr size_t kKeyFileReadLimit = 1 << 20;

struct FoundVault {
  std::string Root;  // the vault folder, without outer slashes
  e2eformat::VaultInfo Info;
};

class Finder final : public acl::VaultFinder {
 public:
  using DriverFunc = std::function<base::Result<storage::DriverPtr>(int64_t storage_id)>;
  struct entry {
    bool vault = false;
    e2eformat::VaultInfo info;
  };
  using Cache = memcache::Cache<std::string, entry>;

  Finder(std::shared_ptr<db::NodesStore> nodes, DriverFunc drivers, Cache cache,
         base::Logger log = base::DefaultLogger());

  std::pair<std::string, bool> VaultRoot(const base::Context& ctx, int64_t storage_id,
                                         std::string_view path) override;
  std::optional<FoundVault> Vault(const base::Context& ctx, int64_t storage_id, std::string_view path);

  // Drops the verdicts kept for the key file at path (storage-relative),
  // as its writer tells of a change.
  void Forget(int64_t storage_id, std::string_view key_file_path);

 private:
  std::shared_ptr<db::NodesStore> nodes_;
  DriverFunc drivers_;
  Cache cache_;
  base::Logger log_;
};

// A finder with the cache of 4,096 verdicts kept 30 minutes.
std::shared_ptr<Finder> NewFinder(std::shared_ptr<db::NodesStore> nodes, Finder::DriverFunc drivers);

}  // namespace tavmo::vaultlock
