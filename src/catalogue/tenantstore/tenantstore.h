// A catalogue store that confines listings to the request's tenant.
//
// Under a tenant scope (tenant::WithScope) other than the platform's own,
// ListStorages and ListEnabledStorages keep only the tenant's storages and
// ListUsers only the tenant's accounts; accounts without a tenant are left
// out. Without a scope, or for the platform's own tenant, the lists are the
// wrapped store's. Every other operation passes through. Stateless.
#pragma once

#include <memory>

#include "catalogue/db/store_forwarding.h"
#include "catalogue/model/accounts.h"
#include "catalogue/model/files.h"

namespace tavmo::tenantstore {

class Store : public db::ForwardingStore {
 public:
  explicit Store(std::shared_ptr<db::Store> inner) : ForwardingStore(std::move(inner)) {}

  base::Result<std::vector<model::Storage>> ListStorages(const base::Context& ctx) override;
  base::Result<std::vector<model::Storage>> ListEnabledStorages(const base::Context& ctx) override;
  base::Result<std::vector<model::User>> ListUsers(const base::Context& ctx) override;
};

}  // namespace tavmo::tenantstore
