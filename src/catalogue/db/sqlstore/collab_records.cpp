// Office sessions, vault locks and end-to-end requests, answered by the
// shared components.
#include "catalogue/db/collab_records.h"

#include "catalogue/db/sqlstore/store.h"

namespace tavmo::db::sqlstore {

base::Result<model::OfficeSession> Store::AddOfficeSession(const base::Context& ctx,
                                                           const model::OfficeSession& session, Time now) {
  return OfficeSessionSQL{{db_, {}, {}}}.AddOfficeSession(ctx, &session, now);
}
base::Result<model::E2ERequest> Store::CreateE2ERequest(const base::Context& ctx, const model::E2ERequest& request) {
  return E2ERequestSQL{{db_, {}, CatalogueTime}}.CreateE2ERequest(ctx, &request);
}
base::Result<void> Store::DeleteOfficeSession(const base::Context& ctx, std::string_view doc_key) {
  return OfficeSessionSQL{{db_, {}, {}}}.DeleteOfficeSession(ctx, doc_key);
}
base::Result<model::E2ERequest> Store::FindApprovedE2ERequest(const base::Context& ctx, int64_t user_id,
                                                              int64_t storage_id, std::string_view path,
                                                              std::string_view kind, Time now) {
  return E2ERequestSQL{{db_, {}, CatalogueTime}}.FindApprovedE2ERequest(ctx, user_id, storage_id, path, kind, now);
}
base::Result<model::E2ERequest> Store::GetE2ERequest(const base::Context& ctx, int64_t id) {
  return E2ERequestSQL{{db_, {}, CatalogueTime}}.GetE2ERequest(ctx, id);
}
base::Result<std::optional<model::OfficeSession>> Store::GetOfficeSession(const base::Context& ctx,
                                                                          std::string_view doc_key) {
  return OfficeSessionSQL{{db_, {}, {}}}.GetOfficeSession(ctx, doc_key);
}
base::Result<int64_t> Store::GetVaultIdleMinutes(const base::Context& ctx, int64_t user_id) {
  return VaultLockSQL{{db_, {}, {}}}.GetVaultIdleMinutes(ctx, user_id);
}
base::Result<std::optional<model::VaultLock>> Store::GetVaultLock(const base::Context& ctx, int64_t tenant_id,
                                                                  std::string_view vault_id) {
  return VaultLockSQL{{db_, {}, {}}}.GetVaultLock(ctx, tenant_id, vault_id);
}
base::Result<bool> Store::InsertVaultLock(const base::Context& ctx, model::VaultLock& lock) {
  return VaultLockSQL{{db_, {}, {}}}.InsertVaultLock(ctx, &lock);
}
base::Result<std::vector<model::E2ERequest>> Store::ListE2ERequests(const base::Context& ctx,
                                                                    const model::E2ERequestFilter& filter) {
  return E2ERequestSQL{{db_, {}, CatalogueTime}}.ListE2ERequests(ctx, filter);
}
base::Result<int64_t> Store::PruneOfficeSessions(const base::Context& ctx, Time now) {
  return OfficeSessionSQL{{db_, {}, {}}}.PruneOfficeSessions(ctx, now);
}
base::Result<void> Store::PutOfficeSession(const base::Context& ctx, const model::OfficeSession& session) {
  return OfficeSessionSQL{{db_, {}, {}}}.PutOfficeSession(ctx, &session);
}
base::Result<void> Store::SetVaultIdleMinutes(const base::Context& ctx, int64_t user_id, int64_t minutes) {
  return VaultLockSQL{{db_, {}, {}}}.SetVaultIdleMinutes(ctx, user_id, minutes);
}
base::Result<bool> Store::UpdateE2ERequest(const base::Context& ctx, const model::E2ERequest& request,
                                           std::string_view expected_status) {
  return E2ERequestSQL{{db_, {}, CatalogueTime}}.UpdateE2ERequest(ctx, &request, expected_status);
}
base::Result<bool> Store::UpdateVaultLock(const base::Context& ctx, model::VaultLock& lock, int64_t expected_rev) {
  return VaultLockSQL{{db_, {}, {}}}.UpdateVaultLock(ctx, &lock, expected_rev);
}

}  // namespace tavmo::db::sqlstore
