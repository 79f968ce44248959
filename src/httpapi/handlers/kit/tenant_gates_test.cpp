// Tenant ownership and caller gates on a real catalogue: what a tenant's
// request may see, the session and platform gates, and tickets acting for
// their minter.
#include "httpapi/handlers/kit/tenant_gates.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "catalogue/db/sqlstore/store_fixture.h"
#include "catalogue/db/store.h"
#include "signin/auth/token.h"
#include "httpapi/handlers/kit/kit_testkit.h"

namespace tavmo::handlers::kit {
namespace {

using kit::test::KitBody;
using kit::test::KitRequest;
using kit::test::KitServe;
using kit::test::KitUser;

class TenantGates : public db::sqlstore::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    model::Provider acme;
    acme.Slug = "acme";
    acme.Name = "Acme";
    acme.Enabled = true;
    auto made = store->CreateProvider(ctx, acme);
    ASSERT_TRUE(made) << made.error().message();
    tenantID = made->ID;
    own = MakeStorage("acme-files");
    foreign = MakeStorage("other-files");
    ownNode = MakeNode(own.ID, "/a.txt");
    foreignNode = MakeNode(foreign.ID, "/b.txt");
    member = account("ann@acme.test", tenantID);
    platform = account("root@platform.test", std::nullopt);
  }

  model::User account(const std::string& email, std::optional<int64_t> tenant) {
    auto u = store->CreateUser(ctx, email, "", "user", "en", "UTC");
    EXPECT_TRUE(u) << u.error().message();
    if (tenant) Exec("UPDATE users SET provider_id = ? WHERE id = ?", *tenant, u->ID);
    return *store->GetUser(ctx, u->ID);
  }

  // A request of the tenant (or of the platform: super, or no scope).
  http::Request As(std::optional<tenant::Scope> scope) {
    http::Request r = KitRequest(member);
    if (scope) r.SetContext(tenant::WithScope(r.Context(), *scope));
    return r;
  }
  tenant::Scope Acme() const { return {tenantID, "acme", false, {own.ID}}; }

  int64_t tenantID = 0;
  model::Storage own, foreign;
  model::Node ownNode, foreignNode;
  model::User member, platform;
};

TEST_F(TenantGates, UnconfinedRequestsOwnEverythingWithoutReading) {
  for (auto scope :
       {std::optional<tenant::Scope>(), std::optional<tenant::Scope>(tenant::Scope{1, "platform", true, {}})}) {
    http::Request r = As(scope);
    EXPECT_FALSE(ConfinedScope(r.Context()));
    EXPECT_TRUE(OwnsStorageQuiet(r, foreign.ID));
    auto [rec, went] = KitServe(r, [&](auto& w, auto& rq) {
      // No store at all: nothing is read.
      return OwnsNode(w, rq, nullptr, 999, "node") && OwnsUser(w, rq, nullptr, 999, "user") &&
             RequireSupertenant(w, rq, "instance-wide");
    });
    EXPECT_TRUE(went);
  }
}

// A scope of no tenant (an account without one in a multi-tenant install,
// or a tenant that could not be read) reaches no storage at all.
TEST_F(TenantGates, AScopeOfNoTenantOwnsNoStorage) {
  http::Request r = As(tenant::Scope{});
  EXPECT_FALSE(OwnsStorageQuiet(r, own.ID));
  EXPECT_FALSE(OwnsStorageQuiet(r, foreign.ID));
  auto [rec, went] = KitServe(r, [&](auto& w, auto& rq) { return OwnsNode(w, rq, store.get(), ownNode.ID, "node"); });
  EXPECT_FALSE(went);
  EXPECT_EQ(rec.code, 404);
}

TEST_F(TenantGates, ATenantSeesItsOwnAndAnIdenticalNotFoundForTheRest) {
  http::Request r = As(Acme());
  ASSERT_TRUE(ConfinedScope(r.Context()));
  auto ask = [&](auto fn) { return KitServe(r, fn); };
  EXPECT_TRUE(ask([&](auto& w, auto& rq) { return OwnsStorage(w, rq, own.ID, "storage"); }).second);
  EXPECT_TRUE(ask([&](auto& w, auto& rq) { return OwnsNode(w, rq, store.get(), ownNode.ID, "node"); }).second);
  EXPECT_TRUE(ask([&](auto& w, auto& rq) { return OwnsUser(w, rq, store.get(), member.ID, "user"); }).second);
  EXPECT_TRUE(UserInTenant(r.Context(), &member));
  EXPECT_FALSE(UserInTenant(r.Context(), &platform));
  EXPECT_FALSE(UserInTenant(r.Context(), nullptr));

  auto [storage, storageWent] = ask([&](auto& w, auto& rq) { return OwnsStorage(w, rq, foreign.ID, "storage"); });
  EXPECT_FALSE(storageWent);
  EXPECT_EQ(storage.code, 404);
  EXPECT_EQ(KitBody(storage), (nlohmann::json{{"error", "storage not found"}}));

  // A foreign node and one that does not exist answer the same bytes.
  auto [foreignAns, f1] = ask([&](auto& w, auto& rq) { return OwnsNode(w, rq, store.get(), foreignNode.ID, "node"); });
  auto [unknownAns, f2] = ask([&](auto& w, auto& rq) { return OwnsNode(w, rq, store.get(), 98765, "node"); });
  EXPECT_FALSE(f1 || f2);
  EXPECT_EQ(foreignAns.code, 404);
  EXPECT_EQ(foreignAns.body, unknownAns.body);
  EXPECT_EQ(foreignAns.body, "{\"error\":\"node not found\"}\n");

  // An account without a tenant is the platform's: not the tenant's to see.
  auto [plat, p1] = ask([&](auto& w, auto& rq) { return OwnsUser(w, rq, store.get(), platform.ID, ""); });
  auto [none, p2] = ask([&](auto& w, auto& rq) { return OwnsUser(w, rq, store.get(), 98765, ""); });
  EXPECT_FALSE(p1 || p2);
  EXPECT_EQ(plat.body, none.body);
  EXPECT_EQ(KitBody(plat), (nlohmann::json{{"error", "not found"}}));

  auto [op, opWent] = ask([&](auto& w, auto& rq) {
    return RequireSupertenant(w, rq, "the job queue is instance-wide");
  });
  EXPECT_FALSE(opWent);
  EXPECT_EQ(op.code, 403);
  auto j = KitBody(op);
  EXPECT_EQ(j["error"], "supertenant_only");
  EXPECT_EQ(j["detail"], "the job queue is instance-wide");
  EXPECT_EQ(j["message"], "This is managed by the platform operator, not by a tenant's administrator.");

  // An administrator of the tenant does not configure the instance.
  http::Request admin = KitRequest(KitUser(5, "admin"));
  EXPECT_TRUE(callerMayConfigureInstance(admin));
  admin.SetContext(tenant::WithScope(admin.Context(), Acme()));
  EXPECT_FALSE(callerMayConfigureInstance(admin));
}

TEST_F(TenantGates, SessionOnlyAndAdministrationKeys) {
  http::Request session = KitRequest(member);
  EXPECT_TRUE(KitServe(session, [](auto& w, auto& rq) { return SessionOnly(w, rq, "sign in"); }).second);
  http::Request token = KitRequest(member);
  model::APIToken t;
  t.Scopes = "read,write,admin";
  token.SetContext(auth::WithToken(token.Context(), std::make_shared<const model::APIToken>(t)));
  auto [rec, went] = KitServe(token, [](auto& w, auto& rq) {
    return SessionOnly(w, rq, "roles with administration keys need a signed-in session",
                       nlohmann::ordered_json{{"role", 7}, {"message", "replaced"}});
  });
  EXPECT_FALSE(went);
  EXPECT_EQ(rec.code, 403);
  EXPECT_EQ(rec.body, "{\"error\":\"session_required\",\"message\":\"replaced\",\"role\":7}\n");

  struct Case {
    std::vector<std::string> keys;
    std::map<std::string, std::string> effects;
    bool want;
  } cases[] = {
      {{"files.download", "admin.users"}, {}, true},
      {{"files.download"}, {{"admin.audit", "allow"}}, true},
      {{"files.download"}, {{"admin.audit", "deny"}}, false},
      {{"share.links", "admin.nonsense"}, {{"files.tag", "allow"}}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(allowsAdministration(c.keys, c.effects), c.want);
}

TEST_F(TenantGates, TicketsActForTheirMinterAsItIsNow) {
  auto token = [&](int64_t user, std::optional<base::Time> expires) {
    model::APIToken t;
    t.UserID = user;
    t.Label = "t";
    t.TokenHash = "hash-" + std::to_string(user) + "-" + std::to_string(expires ? 1 : 0);
    t.Scopes = "read";
    t.Kind = "user";
    t.ExpiresAt = expires;
    auto made = store->CreateAPIToken(ctx, t);
    EXPECT_TRUE(made) << made.error().message();
    return made->ID;
  };
  int64_t live = token(member.ID, std::nullopt);
  int64_t expired = token(member.ID, base::Now() - base::seconds(60));
  int64_t others = token(platform.ID, std::nullopt);
  struct Case {
    const char* name;
    int64_t account, token;
    std::string failure;
  } cases[] = {
      {"account alone", member.ID, 0, ""},
      {"account and token", member.ID, live, ""},
      {"no account", 0, 0, "account"},
      {"unknown account", 98765, live, "account"},
      {"expired token", member.ID, expired, "token"},
      {"another account's token", member.ID, others, "token"},
      {"deleted token", member.ID, 98765, "token"},
  };
  for (const auto& c : cases) {
    TicketCaller got = TicketMinter(ctx, store.get(), true, c.account, c.token);
    EXPECT_EQ(got.failure, c.failure) << c.name;
    EXPECT_EQ(got.account.has_value(), c.failure.empty()) << c.name;
    EXPECT_EQ(got.token != nullptr, c.failure.empty() && c.token != 0) << c.name;
  }
  EXPECT_EQ(TicketMinter(ctx, nullptr, true, member.ID, 0).failure, "account");

  TicketCaller minter = TicketMinter(ctx, store.get(), true, member.ID, live);
  base::Context acting = AsTicketMinter(ctx, store.get(), true, *minter.account, minter.token);
  ASSERT_NE(auth::UserFrom(acting), nullptr);
  EXPECT_EQ(auth::UserFrom(acting)->ID, member.ID);
  ASSERT_NE(auth::TokenFrom(acting), nullptr);
  EXPECT_EQ(auth::TokenFrom(acting)->ID, live);
  auto scope = tenant::FromContext(acting);
  ASSERT_TRUE(scope);
  EXPECT_EQ(scope->ProviderID, tenantID);
  EXPECT_FALSE(tenant::FromContext(AsTicketMinter(ctx, store.get(), false, *minter.account, nullptr)));

  // A minter disabled since keeps no ticket alive, its token notwithstanding.
  ASSERT_TRUE(store->SetUserEnabled(ctx, member.ID, false));
  EXPECT_EQ(TicketMinter(ctx, store.get(), true, member.ID, live).failure, "account");
}

}  // namespace
}  // namespace tavmo::handlers::kit
