// The trash endpoints: the caller's view of the trash (listing, restore
// singly, in batches or queued, the same-content lookup) and the
// administrators' purges and emptying. The same record restores and purges
// the entries of queued "restore" and "purge" operations for the
// operations service.
//
// A Trash record is built at start and only read afterwards; requests run
// on many threads at once. Nothing is kept between requests except the
// one-lookup-per-account mark of the same-content lookup.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "catalogue/db/store_fwd.h"
#include "catalogue/model/files.h"
#include "content/search/index.h"
#include "files/ops/op.h"
#include "files/trash/finishing.h"
#include "files/trash/service.h"
#include "lib/http/handler.h"
#include "httpapi/routes/handler_set.h"
#include "httpapi/handlers/filekit/confine_root.h"

namespace tavmo::ops {
class Service;
}

namespace tavmo::handlers::trash {

inline constexpr int64_t kTrashBatchMax = 1000;
inline constexpr size_t kTrashSameMax = 50;
inline constexpr int64_t kTrashSameBodyLimit = int64_t{1} << 20;
inline constexpr int64_t kTrashSameBudget = int64_t{1} << 31;

// The answer of a batch restore or purge.
struct trashBatch {
  int64_t done = 0;
  int64_t failed = 0;
  std::string reason_code;
  std::vector<std::string> taken;
  bool queued = false;
  std::vector<ops::Op> ops;
  std::string summary;
  std::string reasonName;  // never serialised

  // Counts a failure; only the first one names the reason.
  void fail(std::string_view reason, std::string_view name = {});
};
void to_json(nlohmann::ordered_json& j, const trashBatch& b);

class Trash final : public tavmo::trash::Restorer, public tavmo::trash::RestoreFencer, public tavmo::trash::Purger {
 public:
  std::shared_ptr<tavmo::trash::Service> Service;
  std::shared_ptr<db::Store> Store;
  std::shared_ptr<kit::ACLResolver> ACL;
  std::shared_ptr<search::Index> Index;
  std::shared_ptr<ops::Service> Ops;
  // How long a start of an emptying waits for it to finish (2 s when <= 0).
  base::Duration EmptyWait{};

  void AttachOps(std::shared_ptr<ops::Service> o) { Ops = std::move(o); }
  void AttachSearchIndex(std::shared_ptr<search::Index> i) { Index = std::move(i); }
  void AttachACL(std::shared_ptr<kit::ACLResolver> a) { ACL = std::move(a); }

  // GET /api/files/manager/trash.
  void List(http::ResponseWriter& w, http::Request& r);
  // POST /api/files/manager/restore.
  void Restore(http::ResponseWriter& w, http::Request& r);
  // DELETE /api/admin/trash/{id}.
  void Purge(http::ResponseWriter& w, http::Request& r);
  // POST /api/admin/trash/purge.
  void PurgeBatch(http::ResponseWriter& w, http::Request& r);
  // POST /api/files/manager/trash/same: do trash entries hold these bytes?
  void Same(http::ResponseWriter& w, http::Request& r);
  // POST /api/admin/trash/empty: starts an emptying, waits briefly.
  void AdminEmpty(http::ResponseWriter& w, http::Request& r);
  // GET /api/admin/trash/empty: the latest emptying of the caller's tenant.
  void EmptyStatus(http::ResponseWriter& w, http::Request& r);
  // GET /api/admin/trash/empty/preview: what an emptying would delete.
  void EmptyPreview(http::ResponseWriter& w, http::Request& r);

  // For queued operations.
  base::Status RestoreNode(const base::Context& ctx, int64_t storage_id, int64_t node_id) override;
  std::vector<std::string> RestoreFence(const base::Context& ctx, int64_t storage_id, int64_t node_id) override;
  base::Status PurgeNode(const base::Context& ctx, int64_t storage_id, int64_t node_id) override;

  // Which entries the caller may see (internal.h).
  struct keepRule;

 private:
  std::optional<model::Node> mayRestore(http::ResponseWriter& w, http::Request& r, int64_t node_id, bool& go);
  base::Status restoreGated(const base::Context& hold_ctx, const base::Context& mctx,
                            const std::optional<model::Node>& node, int64_t node_id);
  void restoreBatch(http::ResponseWriter& w, http::Request& r, const std::vector<int64_t>& ids);
  void restoreQueued(http::ResponseWriter& w, http::Request& r, std::vector<int64_t> ids);
  void announceRestore(const base::Context& ctx, int64_t node_id);
  void auditRestored(const base::Context& ctx, const std::vector<model::Node>& nodes);
  base::Result<model::Node> queuedEntry(const base::Context& ctx, int64_t storage_id, int64_t node_id);
  std::string storageName(const base::Context& ctx, int64_t storage_id) const;
  int64_t storageID(const base::Context& ctx, std::string_view name) const;
  base::Result<std::string> trashSum(const base::Context& ctx, const model::Node& node, int64_t& budget);

  // Accounts with a same-content lookup running.
  std::mutex sameMu_;
  std::set<int64_t> sameBusy_;
};

// The answer language of the trash endpoints: ?lang=, then the request's.
std::string trashLang(const http::Request& r);

// Registers the file manager's routes (Trash.List, Trash.Restore,
// Trash.Same) over fm and the administration routes (Trash.Purge,
// Trash.PurgeBatch, Trash.AdminEmpty, Trash.EmptyStatus,
// Trash.EmptyPreview) over admin.
void RegisterTrash(routes::HandlerSet& set, std::shared_ptr<Trash> fm, std::shared_ptr<Trash> admin);

}  // namespace tavmo::handlers::trash
