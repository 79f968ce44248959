// The file versions API: users list a file's kept versions, snapshot its
// current content and restore an older version over it
// (/api/files/versions/...); administrators delete one version for good
// (DELETE /api/admin/versions/{id}). A restore then brings the catalogue,
// the search index, the thumbnail, the file events and the realtime
// listeners up to date.
//
// A Versions record is built once at start and only read afterwards;
// requests share it from many threads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "catalogue/db/store.h"
#include "catalogue/model/files.h"
#include "content/quota/quota.h"
#include "content/search/index.h"
#include "content/thumb/pipeline.h"
#include "content/versioning/versioning.h"
#include "lib/http/handler.h"
#include "httpapi/routes/handler_set.h"
#include "httpapi/handlers/kit/access.h"

namespace tavmo::handlers::versions {

class Versions {
 public:
  std::shared_ptr<db::Store> Store;
  std::shared_ptr<versioning::Service> Service;
  std::shared_ptr<search::Index> Index;
  std::shared_ptr<thumb::Pipeline> Thumbs;
  std::shared_ptr<kit::ACLResolver> ACL;
  // The write quota a restore is checked against; none refuses nothing.
  std::shared_ptr<quota::Service> Quota;

  void AttachSearchIndex(std::shared_ptr<search::Index> i) { Index = std::move(i); }
  void AttachACL(std::shared_ptr<kit::ACLResolver> acl) { ACL = std::move(acl); }

  // GET /api/files/versions/?node_id=N.
  void List(http::ResponseWriter& w, http::Request& r);
  // POST /api/files/versions/snapshot.
  void Snapshot(http::ResponseWriter& w, http::Request& r);
  // POST /api/files/versions/restore.
  void Restore(http::ResponseWriter& w, http::Request& r);
  // DELETE /api/admin/versions/{id}.
  void HardDelete(http::ResponseWriter& w, http::Request& r);

 private:
  // The node when the caller may act on it: at level (1 read) or, with
  // perm, holding that permission at its live path; nullopt after the
  // refusal (404 {"error": not_found} outside the caller's bounds).
  std::optional<model::Node> authorizedNode(http::ResponseWriter& w, http::Request& r, int64_t node_id, int level,
                                            std::string_view perm, std::string_view not_found) const;
  // The version row; nullopt after the 404 (none) or 500.
  std::optional<model::NodeVersion> versionOr404(http::ResponseWriter& w, const base::Context& ctx,
                                                 int64_t version_id) const;
  // Whether the owner's quota takes size bytes in place of the node's;
  // false after the 413.
  bool quotaAllows(http::ResponseWriter& w, http::Request& r, const model::Node& node, int64_t size) const;
  void writeQuotaRefusal(http::ResponseWriter& w, http::Request& r, const base::Error& err) const;
  // The id of the node's highest-numbered version, 0 when it has none.
  int64_t newestVersion(const base::Context& ctx, int64_t node_id) const;
  // Puts back the content a restore replaced, from the snapshot taken
  // after newest_before, and drops that snapshot.
  void undoRestore(const base::Context& ctx, int64_t node_id, int64_t newest_before) const;
};

// Registers "Versions.List", "Versions.Snapshot", "Versions.Restore" and
// "Versions.HardDelete".
void RegisterVersions(routes::HandlerSet& set, std::shared_ptr<Versions> v);

}  // namespace tavmo::handlers::versions
