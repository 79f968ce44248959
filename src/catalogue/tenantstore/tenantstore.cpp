#include "catalogue/tenantstore/tenantstore.h"

#include <algorithm>

#include "catalogue/model/accounts.h"
#include "catalogue/model/files.h"
#include "kit/tenant/tenant.h"

namespace tavmo::tenantstore {
namespace {

// The scope that confines, or none when nothing is confined.
std::optional<tenant::Scope> confining(const base::Context& ctx) {
  auto s = tenant::FromContext(ctx);
  if (s && s->IsSupertenant) return std::nullopt;
  return s;
}

std::vector<model::Storage> tenantStorages(const tenant::Scope& scope, std::vector<model::Storage> all) {
  std::erase_if(all, [&](const model::Storage& st) { return !scope.CanAccessStorage(st.ID); });
  return all;
}

}  // namespace

base::Result<std::vector<model::Storage>> Store::ListStorages(const base::Context& ctx) {
  auto all = TRY(inner().ListStorages(ctx));
  auto s = confining(ctx);
  return s ? tenantStorages(*s, std::move(all)) : all;
}

base::Result<std::vector<model::Storage>> Store::ListEnabledStorages(const base::Context& ctx) {
  auto all = TRY(inner().ListEnabledStorages(ctx));
  auto s = confining(ctx);
  return s ? tenantStorages(*s, std::move(all)) : all;
}

base::Result<std::vector<model::User>> Store::ListUsers(const base::Context& ctx) {
  auto all = TRY(inner().ListUsers(ctx));
  auto s = confining(ctx);
  if (!s) return all;
  std::erase_if(all, [&](const model::User& u) { return !u.ProviderID || *u.ProviderID != s->ProviderID; });
  return all;
}

}  // namespace tavmo::tenantstore
