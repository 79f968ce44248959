#include "files/trash/entries.h"

#include "catalogue/db/not_found.h"
#include "edge/apierr/apierr.h"
#include "base/strings.h"
#include "catalogue/db/store.h"

namespace tavmo::trash {

base::Status Entries::RestoreNode(const base::Context& ctx, int64_t storage_id, int64_t node_id) {
  if (!svc_ || !svc_->Store) return base::Fail(ErrNotInitialised);
  auto node = svc_->Store->GetNode(ctx, node_id);
  if (!node) {
    if (db::IsNotFound(node.error())) return base::Fail(ErrNotInTrash);
    return base::Fail(node.error());
  }
  if (node->StorageID != storage_id) return base::Fail(ErrOtherStorage);
  auto st = svc_->Restore(ctx, node_id);
  if (st) return st;
  if (const ConflictError* c = base::As<ConflictError>(st.error())) {
    std::string name = base::PathBase(base::TrimRight(c->Path, "/"));
    return base::Fail(apierr::New("name_taken", {{"name", name}},
                                  base::Error("something already exists at this path: " + name)));
  }
  return st;
}

std::vector<std::string> Entries::RestoreFence(const base::Context& ctx, int64_t storage_id, int64_t node_id) {
  return svc_ ? svc_->RestoreFence(ctx, storage_id, node_id) : std::vector<std::string>{};
}

base::Status Entries::PurgeNode(const base::Context& ctx, int64_t storage_id, int64_t node_id) {
  if (!svc_ || !svc_->Store) return base::Fail(ErrNotInitialised);
  auto node = svc_->Store->GetNode(ctx, node_id);
  if (!node) {
    // Already gone: what a purge wanted.
    if (db::IsNotFound(node.error())) return base::Ok();
    return base::Fail(node.error());
  }
  if (node->StorageID != storage_id) return base::Fail(ErrOtherStorage);
  return svc_->PurgeOne(ctx, node_id);
}

}  // namespace tavmo::trash
