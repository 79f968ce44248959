#include "httpapi/handlers/kit/notices.h"
#include "catalogue/db/store.h"

#include <atomic>
#include <utility>

#include "kit/tenant/tenant.h"

namespace tavmo::handlers::kit {

namespace {

std::atomic<std::shared_ptr<realtime::AccessEmitter>>& accessEmitterSlot() {
  static std::atomic<std::shared_ptr<realtime::AccessEmitter>> slot;
  return slot;
}

std::atomic<std::shared_ptr<realtime::VaultEmitter>>& vaultEmitterSlot() {
  static std::atomic<std::shared_ptr<realtime::VaultEmitter>> slot;
  return slot;
}

}  // namespace

void SetAccessEmitter(std::shared_ptr<realtime::AccessEmitter> emitter) { accessEmitterSlot().store(std::move(emitter)); }

void EmitAccessChanged(const std::vector<int64_t>& user_ids) {
  if (user_ids.empty()) return;
  if (auto e = accessEmitterSlot().load()) e->AccessChanged(user_ids);
}

void EmitTenantAccessChanged(int64_t tenant_id) {
  if (tenant_id < 1) return;
  if (auto e = accessEmitterSlot().load()) e->AccessChangedInTenant(tenant_id);
}

void EmitAccessChangedIn(const base::Context& ctx) {
  auto e = accessEmitterSlot().load();
  if (!e) return;
  std::optional<tenant::Scope> scope = tenant::FromContext(ctx);
  if (!scope || scope->IsSupertenant) {
    e->AccessChangedEverywhere();
  } else if (scope->ProviderID >= 1) {
    e->AccessChangedInTenant(scope->ProviderID);
  }
}

void EmitAccessChangedFor(const base::Context& ctx, const std::vector<int64_t>& user_ids) {
  if (!user_ids.empty()) {
    EmitAccessChanged(user_ids);
  } else {
    EmitAccessChangedIn(ctx);
  }
}

void EmitGroupAccessChanged(const base::Context& ctx, db::Store& store, int64_t group_id) {
  if (!accessEmitterSlot().load()) return;
  auto members = store.ListGroupMembers(ctx, group_id);
  if (!members) {
    EmitAccessChangedIn(ctx);
    return;
  }
  std::vector<int64_t> ids;
  ids.reserve(members->size());
  for (const auto& m : *members) ids.push_back(m.UserID);
  EmitAccessChanged(ids);
}

void SetVaultEmitter(std::shared_ptr<realtime::VaultEmitter> emitter) { vaultEmitterSlot().store(std::move(emitter)); }

void EmitVault(int64_t storage_id, std::string_view folder, const realtime::VaultEvent& ev) {
  if (auto e = vaultEmitterSlot().load()) e->EmitVault(storage_id, folder, ev);
}

}  // namespace tavmo::handlers::kit
