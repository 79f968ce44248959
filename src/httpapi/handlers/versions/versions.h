// The file versions API: users list a file's kept versions, snapshot its
// current content and restore an older version over it
// (/api/files/versions/...); administrators delete one version for good
// (DELETE /api/admin/versions/{id}). A restore is a write of the file
// through the caller's file system, which brings the catalogue, the search
// index, the thumbnail, the file events and the realtime listeners up to
// date.
//
// A Versions record is built once at start and only read afterwards;
// requests share it from many threads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "catalogue/db/store_fwd.h"
#include "catalogue/model/files.h"
#include "files/callerfs/callerfs.h"
#include "content/versioning/versioning.h"
#include "lib/http/handler.h"
#include "httpapi/routes/handler_set.h"
#include "httpapi/handlers/kit/access.h"

namespace tavmo::handlers::versions {

class Versions {
 public:
  std::shared_ptr<db::Store> Store;
  std::shared_ptr<versioning::Service> Service;
  std::shared_ptr<kit::ACLResolver> ACL;
  // The caller's file system a restore writes through (its rights, the
  // quota, the version kept, the row and the announcement); none: no
  // restores.
  std::shared_ptr<const callerfs::Services> Layer;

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
  // Fills each version's author label (left empty when unknown).
  void nameAuthors(const base::Context& ctx, std::vector<model::NodeVersion>& list) const;
  // The version row; nullopt after the 404 (none) or 500.
  std::optional<model::NodeVersion> versionOr404(http::ResponseWriter& w, const base::Context& ctx,
                                                 int64_t version_id) const;
  void writeQuotaRefusal(http::ResponseWriter& w, http::Request& r, const base::Error& err) const;
};

// Registers "Versions.List", "Versions.Snapshot", "Versions.Restore" and
// "Versions.HardDelete".
void RegisterVersions(routes::HandlerSet& set, std::shared_ptr<Versions> v);

}  // namespace tavmo::handlers::versions
