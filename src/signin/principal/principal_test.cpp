#include "signin/principal/principal.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "signin/auth/token.h"
#include "signin/auth/user.h"

namespace tavmo::principal {
namespace {

model::Storage principalStorage(int64_t id, std::string name) {
  model::Storage st;
  st.ID = id;
  st.Name = std::move(name);
  st.Enabled = true;
  return st;
}

base::Context principalRequest(std::optional<tenant::Scope> scope, std::string scopes = {}) {
  model::User u;
  u.ID = 7;
  u.Email = "u@acme.test";
  u.Role = "user";
  base::Context ctx = auth::WithUser(base::Background(), u);
  if (!scopes.empty()) {
    auto t = std::make_shared<model::APIToken>();
    t->ID = 3;
    t->UserID = 7;
    t->Scopes = std::move(scopes);
    ctx = auth::WithToken(ctx, t);
  }
  if (scope) ctx = tenant::WithScope(ctx, *scope);
  return ctx;
}

TEST(Principal, ARequestsRecordHoldsItsAccountTokenTenantAndRoot) {
  EXPECT_EQ(FromRequest(base::Background(), nullptr), nullptr) << "no account, no record";

  tenant::Scope acme;
  acme.ProviderID = 2;
  acme.Slug = "acme";
  acme.StorageIDs = {20};
  base::Context ctx = principalRequest(acme, "read,root:st-acme://team");
  auto p = FromRequest(ctx, nullptr);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->User()->ID, 7);
  ASSERT_TRUE(p->Token);
  EXPECT_TRUE(p->HasScope("read"));
  EXPECT_FALSE(p->HasScope("write"));
  EXPECT_FALSE(p->HasScope("delete"));
  ASSERT_TRUE(p->Confine);
  EXPECT_EQ(p->Confine->Adapter, "st-acme");
  EXPECT_EQ(p->Confine->Rel, "team");
  EXPECT_FALSE(p->ACL(ctx, nullptr)) << "no resolver: no access set";

  auto plain = FromRequest(principalRequest(std::nullopt), nullptr);
  ASSERT_NE(plain, nullptr);
  EXPECT_TRUE(plain->HasScope("delete")) << "a session holds every scope";
  EXPECT_FALSE(plain->Confine);
}

TEST(Principal, TheTenantAndTheRootDecideWhatIsReached) {
  const model::Storage own = principalStorage(20, "st-acme"), foreign = principalStorage(30, "st-beta"),
                       platform = principalStorage(10, "st-plat");
  tenant::Scope acme;
  acme.ProviderID = 2;
  acme.Slug = "acme";
  acme.StorageIDs = {20};
  tenant::Scope operatorScope;
  operatorScope.ProviderID = 1;
  operatorScope.Slug = "default";
  operatorScope.IsSupertenant = true;
  tenant::Scope none;  // an account of no tenant in a multi-tenant install

  struct reachCase {
    const char* name;
    std::optional<tenant::Scope> scope;
    std::string scopes;
    const model::Storage* st;
    const char* rel;
    bool storageOnly;
    bool reached;
  } cases[] = {
      {"a single-tenant install reaches every storage", std::nullopt, "", &foreign, "b.txt", false, true},
      {"a tenant's own storage", acme, "", &own, "a.txt", false, true},
      {"another tenant's storage", acme, "", &foreign, "", true, false},
      {"the platform's own storage from a tenant", acme, "", &platform, "", true, false},
      {"the platform's tenant reaches every storage", operatorScope, "", &foreign, "b.txt", false, true},
      {"an account of no tenant reaches none", none, "", &platform, "", true, false},
      {"inside the token's root", acme, "read,root:st-acme://team", &own, "team/x", false, true},
      {"the root itself", acme, "read,root:st-acme://team", &own, "team", false, true},
      {"beside the root", acme, "read,root:st-acme://team", &own, "teamwork", false, false},
      {"above the root, storage only", acme, "read,root:st-acme://team", &own, "", true, true},
      {"a root's other storage", operatorScope, "read,root:st-acme://team", &foreign, "", true, false},
      {"a root that cannot be read", acme, "read,root:st-acme://a,root:st-acme://b", &own, "a", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = FromRequest(principalRequest(c.scope, c.scopes), nullptr);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->Reaches(*c.st, c.rel, c.storageOnly), c.reached);
    EXPECT_EQ(p->InTenant(c.st->ID), !c.scope || c.scope->IsSupertenant ||
                                         (c.scope->StorageIDs.size() == 1 && c.scope->StorageIDs[0] == c.st->ID));
  }
}

}  // namespace
}  // namespace tavmo::principal
