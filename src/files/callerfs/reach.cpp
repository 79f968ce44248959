#include "files/callerfs/reach.h"

#include "backends/storageref/storageref.h"
#include "catalogue/db/store.h"
#include "files/callerfs/callerfs.h"
#include "kit/tenant/tenant.h"

namespace tavmo::callerfs {

bool InTenant(const base::Context& ctx, int64_t storage_id) {
  return tenant::CanAccessStorage(tenant::FromContext(ctx), storage_id);
}

base::Result<std::vector<model::Storage>> TenantStorages(const base::Context& ctx, db::StoragesStore& store) {
  auto scope = tenant::FromContext(ctx);
  std::vector<model::Storage> out;
  for (auto& st : TRY(store.ListEnabledStorages(ctx))) {
    if (tenant::CanAccessStorage(scope, st.ID)) out.push_back(std::move(st));
  }
  return out;
}

base::Result<model::Storage> TenantStorage(const base::Context& ctx, db::StoragesStore& store, std::string_view ref) {
  if (ref.empty() || ref.find('\0') != std::string_view::npos) return base::Fail(ErrNotFound);
  auto st = storageref::Resolve(ctx, store, ref);
  if (!st) {
    if (db::IsNotFound(st.error())) return base::Fail(ErrNotFound);
    return base::Fail(st.error());
  }
  if (!InTenant(ctx, st->ID)) return base::Fail(ErrNotFound);
  return st;
}

base::Result<model::Storage> TenantStorageByID(const base::Context& ctx, db::StoragesStore& store, int64_t id) {
  if (id <= 0) return base::Fail(ErrNotFound);
  auto st = store.GetStorage(ctx, id);
  if (!st) {
    if (db::IsNotFound(st.error())) return base::Fail(ErrNotFound);
    return base::Fail(st.error());
  }
  if (!InTenant(ctx, st->ID)) return base::Fail(ErrNotFound);
  return st;
}

}  // namespace tavmo::callerfs
