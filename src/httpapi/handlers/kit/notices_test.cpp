// Who a raised access notice reaches, by the request's tenant, and that
// nothing is raised before an emitter is installed.
#include "httpapi/handlers/kit/notices.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "catalogue/db/sqlstore/store_fixture.h"
#include "catalogue/db/store.h"
#include "kit/tenant/tenant.h"

namespace tavmo::handlers::kit {
namespace {

// Each call as one line: "users 1,2", "tenant 7", "everywhere".
class NoticeLog final : public realtime::AccessEmitter, public realtime::VaultEmitter {
 public:
  std::vector<std::string> calls;
  void AccessChanged(const std::vector<int64_t>& ids) override {
    std::string s = "users ";
    for (size_t i = 0; i < ids.size(); i++) s += (i ? "," : "") + std::to_string(ids[i]);
    calls.push_back(s);
  }
  void AccessChangedEverywhere() override { calls.push_back("everywhere"); }
  void AccessChangedInTenant(int64_t t) override { calls.push_back("tenant " + std::to_string(t)); }
  void EmitVault(int64_t storage_id, std::string_view folder, const realtime::VaultEvent& ev) override {
    calls.push_back(ev.Type + " " + std::to_string(storage_id) + ":" + std::string(folder));
  }
};

base::Context scoped(int64_t provider, bool super) {
  tenant::Scope s;
  s.ProviderID = provider;
  s.IsSupertenant = super;
  return tenant::WithScope(base::Background(), s);
}

TEST(AccessNotices, ReachTheAccountsOrTheRequestsTenant) {
  struct Case {
    const char* what;
    base::Context ctx;
    std::vector<int64_t> ids;
    std::vector<std::string> want;
  };
  std::vector<Case> cases = {
      {"accounts named", scoped(7, false), {4, 5}, {"users 4,5"}},
      {"no tenant, no accounts", base::Background(), {}, {"everywhere"}},
      {"the platform's own tenant", scoped(1, true), {}, {"everywhere"}},
      {"a tenant", scoped(7, false), {}, {"tenant 7"}},
      {"a scope without a tenant id", scoped(0, false), {}, {}},
  };
  auto log = std::make_shared<NoticeLog>();
  SetAccessEmitter(log);
  for (const auto& c : cases) {
    log->calls.clear();
    EmitAccessChangedFor(c.ctx, c.ids);
    EXPECT_EQ(log->calls, c.want) << c.what;
  }
  log->calls.clear();
  EmitAccessChanged({});
  EmitTenantAccessChanged(0);
  EmitTenantAccessChanged(3);
  EXPECT_EQ(log->calls, (std::vector<std::string>{"tenant 3"}));
  // Removed, nothing is raised.
  SetAccessEmitter(nullptr);
  log->calls.clear();
  EmitAccessChangedFor(base::Background(), {1});
  EmitAccessChangedIn(base::Background());
  EXPECT_TRUE(log->calls.empty());
  SetVaultEmitter(log);
  EmitVault(3, "v", realtime::VaultEvent{"vault.lock", 0, false, std::nullopt});
  SetVaultEmitter(nullptr);
  EmitVault(3, "v", realtime::VaultEvent{"vault.lock", 0, false, std::nullopt});
  EXPECT_EQ(log->calls, (std::vector<std::string>{"vault.lock 3:v"}));
}

class GroupNotices : public db::sqlstore::StoreTest {};

TEST_F(GroupNotices, ReachTheMembersOrWidenWhenTheyCannotBeListed) {
  auto ann = store->CreateUser(ctx, "ann@example.test", "", "user", "en", "");
  auto bob = store->CreateUser(ctx, "bob@example.test", "", "user", "en", "");
  ASSERT_TRUE(ann && bob);
  model::Group g;
  g.Name = "team";
  auto grp = store->CreateGroup(ctx, g);
  ASSERT_TRUE(grp) << grp.error().message();
  auto log = std::make_shared<NoticeLog>();
  SetAccessEmitter(log);
  EmitGroupAccessChanged(scoped(7, false), *store, grp->ID);
  EXPECT_TRUE(log->calls.empty());  // no members, no one to tell
  ASSERT_TRUE(store->AddGroupMember(ctx, grp->ID, ann->ID));
  ASSERT_TRUE(store->AddGroupMember(ctx, grp->ID, bob->ID));
  EmitGroupAccessChanged(scoped(7, false), *store, grp->ID);
  ASSERT_EQ(log->calls.size(), 1u);
  EXPECT_EQ(log->calls[0], "users " + std::to_string(ann->ID) + "," + std::to_string(bob->ID));
  // A catalogue that cannot answer widens the notice to the tenant.
  ASSERT_TRUE(store->Close());
  EmitGroupAccessChanged(scoped(7, false), *store, grp->ID);
  EXPECT_EQ(log->calls.back(), "tenant 7");
  SetAccessEmitter(nullptr);
}

}  // namespace
}  // namespace tavmo::handlers::kit
