// Listings confined to the request's tenant.
#include "catalogue/tenantstore/tenantstore.h"

#include <gtest/gtest.h>

#include "catalogue/db/sqlstore/store_fixture.h"
#include "kit/tenant/tenant.h"

namespace tavmo::tenantstore {
namespace {

class TenantStoreTest : public db::sqlstore::StoreTest {};

TEST_F(TenantStoreTest, ListingsKeepOnlyTheTenantsRows) {
  Exec("INSERT INTO providers (slug, name) VALUES ('t1', 'T1'), ('t2', 'T2')");
  int64_t t1 = 0, t2 = 0;
  ASSERT_TRUE(db_.QueryRow(ctx, "SELECT id FROM providers WHERE slug='t1'").Scan(t1));
  ASSERT_TRUE(db_.QueryRow(ctx, "SELECT id FROM providers WHERE slug='t2'").Scan(t2));
  model::Storage s1 = MakeStorage("s1"), s2 = MakeStorage("s2"), s3 = MakeStorage("s3");
  model::Storage off = s3;
  off.Enabled = false;
  ASSERT_TRUE(store->UpdateStorage(ctx, off));
  model::User u1 = store->CreateUser(ctx, "u1@x.test", "", "user", "en", "UTC").value();
  model::User u2 = store->CreateUser(ctx, "u2@x.test", "", "user", "en", "UTC").value();
  model::User none = store->CreateUser(ctx, "none@x.test", "", "user", "en", "UTC").value();
  Exec("UPDATE users SET provider_id=NULL WHERE id=?", none.ID);
  ASSERT_TRUE(store->SetUserProvider(ctx, u1.ID, t1, ""));
  ASSERT_TRUE(store->SetUserProvider(ctx, u2.ID, t2, ""));
  Store ts(store);

  auto ids = [](const auto& list) {
    std::vector<int64_t> out;
    for (const auto& e : list) out.push_back(e.ID);
    return out;
  };
  // No scope and the platform's own tenant see everything.
  for (const base::Context& c : {ctx, tenant::WithScope(ctx, tenant::Scope{.ProviderID = t2, .Slug = {}, .IsSupertenant = true, .StorageIDs = {}})}) {
    EXPECT_EQ(ids(ts.ListStorages(c).value()), (std::vector<int64_t>{s1.ID, s2.ID, s3.ID}));
    EXPECT_EQ(ts.ListUsers(c).value().size(), 3u);
  }
  base::Context scoped = tenant::WithScope(ctx, tenant::Scope{.ProviderID = t1, .Slug = {}, .IsSupertenant = false, .StorageIDs = {s3.ID, s1.ID}});
  EXPECT_EQ(ids(ts.ListStorages(scoped).value()), (std::vector<int64_t>{s1.ID, s3.ID}));
  EXPECT_EQ(ids(ts.ListEnabledStorages(scoped).value()), (std::vector<int64_t>{s1.ID}));
  EXPECT_EQ(ids(ts.ListUsers(scoped).value()), (std::vector<int64_t>{u1.ID}));
  base::Context empty = tenant::WithScope(ctx, tenant::Scope{.ProviderID = t2, .Slug = {}, .IsSupertenant = false, .StorageIDs = {}});
  EXPECT_TRUE(ts.ListStorages(empty).value().empty());
  EXPECT_FALSE(tenant::CanAccessStorage(tenant::FromContext(empty), s1.ID));
  EXPECT_TRUE(tenant::CanAccessStorage(std::nullopt, s1.ID));
}

}  // namespace
}  // namespace tavmo::tenantstore
