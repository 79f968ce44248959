// The file operations API: long copies, moves and deletes submitted to the
// operations queue, listed, watched and cancelled.
//
// A submission is checked before anything is queued: the storages' tenant,
// the caller's confinement root, read-only storages, the write gate, the
// caller's rights on every source and on the destination, download
// restrictions and the end-to-end encryption rules. A caller sees only the
// operations of its tenant; one that may not administer, or that is held to
// a folder, sees only its own, and a confined caller only those that lie
// inside its root.
//
// Built once at start and only read afterwards; safe for concurrent use.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "catalogue/db/store_fwd.h"
#include "files/ops/op.h"
#include "lib/http/handler.h"
#include "httpapi/routes/handler_set.h"
#include "httpapi/handlers/kit/access.h"
#include "httpapi/handlers/kit/uploads.h"

namespace tavmo::ops {
class Service;
}

namespace tavmo::handlers::opsapi {

// The end-to-end encryption policy's questions about copies and moves of a
// submission; filled by the encryption policy. Each answers the refusal
// itself and reports it.
class OpsEncryption {
 public:
  virtual ~OpsEncryption() = default;
  struct Verdict {
    bool refused = false;  // the answer is written
    bool settled = false;  // the source's encryption question is answered
  };
  // A copy of source (a file or a folder) landing at landing.
  virtual Verdict CopyAt(http::ResponseWriter& w, const http::Request& r, int64_t src_storage,
                         std::string_view source, int64_t dest_storage, std::string_view landing) = 0;
  // A move of source to the exact path dest.
  virtual Verdict RenameAt(http::ResponseWriter& w, const http::Request& r, int64_t src_storage,
                           std::string_view source, int64_t dest_storage, std::string_view dest) = 0;
};

class Ops {
 public:
  std::shared_ptr<ops::Service> Service;
  std::shared_ptr<db::Store> Store;
  // Absent: the permission checks pass.
  std::shared_ptr<kit::ACLResolver> ACL;
  // Absent: nothing is refused and no source is settled at submission.
  std::shared_ptr<OpsEncryption> E2EPolicy;
  kit::StorageResolverFunc StorageResolver;

  void AttachACL(std::shared_ptr<kit::ACLResolver> acl) { ACL = std::move(acl); }

  // GET /api/files/ops?status=&lang=.
  void List(http::ResponseWriter& w, http::Request& r) const;
  // POST /api/files/ops: storage ids and bare paths.
  void Submit(http::ResponseWriter& w, http::Request& r) const;
  // GET /api/files/ops/{id}.
  void Status(http::ResponseWriter& w, http::Request& r) const;
  // POST /api/files/ops/{id}/cancel.
  void Cancel(http::ResponseWriter& w, http::Request& r) const;
  // POST /api/files/copy, /move and /delete: storage-qualified paths.
  void SubmitCopy(http::ResponseWriter& w, http::Request& r) const;
  void SubmitMove(http::ResponseWriter& w, http::Request& r) const;
  void SubmitDelete(http::ResponseWriter& w, http::Request& r) const;

 private:
  void submitPerVerb(http::ResponseWriter& w, http::Request& r, std::string_view kind) const;
  bool opAllow(http::ResponseWriter& w, const http::Request& r, int64_t storage_id, std::string_view path,
               std::string_view perm, std::string_view message) const;
  bool refuseReadOnly(http::ResponseWriter& w, const http::Request& r, std::string_view kind, int64_t src,
                      int64_t dest) const;
  bool gateOp(http::ResponseWriter& w, const http::Request& r, std::string_view kind, int64_t src, int64_t dest,
              const std::vector<std::string>& sources, std::string_view target) const;
  bool refuseDownloadLifts(http::ResponseWriter& w, const http::Request& r, int64_t src,
                           const std::vector<std::string>& sources, int64_t dest, std::string_view target) const;
  // The transfer guard and the encryption policy of a copy or move: the
  // submission's context with the settled sources, or nullopt after an
  // answer.
  std::optional<base::Context> refuseE2E(http::ResponseWriter& w, http::Request& r, std::string_view kind, int64_t src,
                                         const std::vector<std::string>& sources, int64_t dest,
                                         std::string_view target) const;
  bool sees(const http::Request& r, const ops::Op& op) const;
  // The visible operation of the route's id; nullopt after an answer.
  std::optional<ops::Op> visible(http::ResponseWriter& w, http::Request& r) const;
};

std::shared_ptr<Ops> NewOps(std::shared_ptr<ops::Service> service, std::shared_ptr<db::Store> store,
                            std::shared_ptr<kit::ACLResolver> acl, kit::StorageResolverFunc drivers);
// Registers Ops.List, .Submit, .Status, .Cancel, .SubmitCopy, .SubmitMove
// and .SubmitDelete.
void RegisterOps(routes::HandlerSet& set, const std::shared_ptr<Ops>& o);

// ---- pieces of the submissions, kept apart for their rules ------------------------
// "" when name may be a copy's or move's new name, else why not.
std::string badTransferName(std::string_view name);
// The longest folder path every source lies in ("" when none is shared).
std::string commonSourceDir(const std::vector<std::string>& sources);
// The storage-relative part of a storage-qualified or bare path, trimmed
// of "/".
std::string bareRel(std::string_view path);
// Where source lands: inside dest when it ends in "/", else at dest.
std::string opLandsAt(std::string_view dest, std::string_view source);

}  // namespace tavmo::handlers::opsapi
