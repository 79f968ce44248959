// Quotas as people see them and administrators set them: a signed-in
// account's own quota figure, the usage of the storages it can see, and
// the administration of another account's quota (read, set, recompute).
//
// The record is filled at start and only read afterwards; its operations
// run on many request threads at once. The usage cache guards itself.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "catalogue/db/store_fwd.h"
#include "catalogue/model/files.h"
#include "content/quota/quota.h"
#include "httpapi/handlers/kit/access.h"
#include "httpapi/routes/handler_set.h"
#include "kit/memcache/memcache.h"
#include "lib/http/handler.h"

namespace tavmo::handlers::quotaapi {

// One row of GET /api/files/quota/storages.
struct StorageUsageRow {
  std::string name;
  int64_t used_bytes = 0;
  int64_t file_count = 0;
  std::shared_ptr<const nlohmann::json> coverage{};  // of a lazily catalogued storage
};
nlohmann::ordered_json storageUsageJSON(const StorageUsageRow& row);

// The lazy catalogue's coverage record of a storage, or nullopt.
using CoverageFunc = std::function<std::optional<nlohmann::json>(const base::Context&, const model::Storage&)>;

inline constexpr int kUsageCacheEntries = 4096;
inline constexpr base::Duration kUsageCacheTTL = std::chrono::seconds(15);

class Quota {
 public:
  std::shared_ptr<quota::Service> Quotas;
  std::shared_ptr<db::Store> Store;
  std::shared_ptr<kit::ACLResolver> ACL;  // may be absent: every storage is seen
  // (file count, bytes) per storage id.
  memcache::Cache<int64_t, std::pair<int64_t, int64_t>> Usage;
  CoverageFunc Coverage;  // may be absent

  // GET /api/files/quota/me.
  void Me(http::ResponseWriter& w, http::Request& r) const;
  // GET /api/files/quota/storages.
  void StorageUsage(http::ResponseWriter& w, http::Request& r) const;
  // GET /api/admin/users/{id}/quota, /api/admin/quota/{user_id}.
  void AdminGet(http::ResponseWriter& w, http::Request& r) const;
  // POST, PATCH of the same: {"quota_bytes": n}, 0 for no limit.
  void AdminSet(http::ResponseWriter& w, http::Request& r) const;
  // POST .../recompute.
  void AdminRecompute(http::ResponseWriter& w, http::Request& r) const;

 private:
  void snapshot(http::ResponseWriter& w, const base::Context& ctx, int64_t account) const;
};

// The account id of the path ({user_id}, else {id}); nullopt unless a
// whole base-10 number of 1 or more.
std::optional<int64_t> quotaUserID(const http::Request& r);

std::shared_ptr<Quota> NewQuota(std::shared_ptr<quota::Service> quotas, std::shared_ptr<db::Store> store,
                                std::shared_ptr<kit::ACLResolver> acl, CoverageFunc coverage);
void RegisterQuota(routes::HandlerSet& set, std::shared_ptr<const Quota> q);

}  // namespace tavmo::handlers::quotaapi
