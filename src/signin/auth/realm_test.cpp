// Sign-in realms: resolution from the typed realm and the host, which
// accounts a realm admits, and where directory drivers home accounts.
#include "signin/auth/realm.h"

#include <gtest/gtest.h>

#include "signin/auth/auth.h"
#include "lib/http/request.h"

namespace tavmo::auth {
namespace {

// Tenants in memory: the supertenant (1), acme (5, host acme.test, realm
// acme) and beta (6, host beta.test, realm beta).
class RealmFakeStore final : public RealmStore, public ProviderLookup {
 public:
  RealmFakeStore() {
    tenants.push_back(make(1, "platform", "", "", true));
    tenants.push_back(make(5, "acme", "acme", "acme.test", false));
    tenants.push_back(make(6, "beta", "beta", "beta.test", false));
  }
  base::Result<std::optional<model::Provider>> GetProviderByHost(const base::Context&, std::string_view h) override {
    if (fail) return base::Fail("db down");
    for (const auto& t : tenants)
      if (!t.Host.empty() && t.Host == h) return std::optional<model::Provider>(t);
    return std::optional<model::Provider>();
  }
  base::Result<std::optional<model::Provider>> GetProviderByRealm(const base::Context&, std::string_view r) override {
    if (fail) return base::Fail("db down");
    for (const auto& t : tenants)
      if (!t.Realm.empty() && t.Realm == r) return std::optional<model::Provider>(t);
    return std::optional<model::Provider>();
  }
  base::Result<std::optional<model::Provider>> GetSupertenant(const base::Context&) override {
    if (fail) return base::Fail("db down");
    return std::optional<model::Provider>(tenants[0]);
  }
  base::Result<std::optional<model::Provider>> GetProviderBySlug(const base::Context&, std::string_view s) override {
    if (fail) return base::Fail("db down");
    for (const auto& t : tenants)
      if (t.Slug == s) return std::optional<model::Provider>(t);
    return std::optional<model::Provider>();
  }
  static model::Provider make(int64_t id, std::string slug, std::string realm, std::string host, bool super) {
    model::Provider p;
    p.ID = id;
    p.Slug = std::move(slug);
    p.Realm = std::move(realm);
    p.Host = std::move(host);
    p.IsSupertenant = super;
    p.Enabled = true;
    return p;
  }
  std::vector<model::Provider> tenants;
  bool fail = false;
};

TEST(LoginRealms, Resolution) {
  base::Context ctx = base::Background();
  RealmFakeStore s;
  struct Case {
    std::string typed;
    bool given;
    std::string host;
    int64_t tenant;  // 0: an error is expected
    bool named;
    const base::Sentinel* err;
  };
  const Case cases[] = {
      {" ACME ", true, "beta.test", 0, false, &ErrRealmConflict},
      {"acme", true, "acme.test", 5, true, nullptr},
      {"acme", true, "www.example", 5, true, nullptr},
      {"", true, "acme.test", 0, false, &ErrRealmConflict},
      {"", true, "www.example", 1, true, nullptr},
      {"", false, "acme.test", 5, true, nullptr},
      {"", false, "www.example", 1, false, nullptr},
      {"nosuch", true, "", 0, false, &ErrRealmUnknown},
  };
  for (const auto& c : cases) {
    auto r = ResolveLoginRealm(ctx, s, c.typed, c.given, c.host, "corp");
    ASSERT_TRUE(r.Realm);
    EXPECT_EQ(r.Realm->Token, "corp");
    if (c.err != nullptr) {
      ASSERT_TRUE(r.Err) << c.typed << "@" << c.host;
      EXPECT_TRUE(base::Is(*r.Err, *c.err)) << r.Err->message();
      continue;
    }
    ASSERT_FALSE(r.Err) << r.Err->message();
    ASSERT_TRUE(r.Realm->Tenant);
    EXPECT_EQ(r.Realm->Tenant->ID, c.tenant) << c.typed << "@" << c.host;
    EXPECT_EQ(r.Realm->Named, c.named) << c.typed << "@" << c.host;
  }
  auto typed = ResolveLoginRealm(ctx, s, " ACME ", true, "", "");
  EXPECT_EQ(typed.Realm->Typed, "acme");
  EXPECT_EQ(typed.Realm->CounterRealm(), "acme");
  EXPECT_EQ(typed.Realm->DeriveRealm(), "acme");
  auto byHost = ResolveLoginRealm(ctx, s, "", false, "acme.test", "");
  EXPECT_EQ(byHost.Realm->CounterRealm(), "acme");
  identity::Tenant id = byHost.Realm->Identity();
  EXPECT_EQ(id.ProviderID, 5);
  EXPECT_EQ(id.Realm, "acme");
  EXPECT_FALSE(id.Main);
  s.fail = true;
  auto broken = ResolveLoginRealm(ctx, s, "acme", true, "", "");
  ASSERT_TRUE(broken.Err);
  EXPECT_EQ(broken.Err->message(), "db down");
}

TEST(LoginRealms, AdmitsAndPins) {
  base::Context ctx = base::Background();
  RealmFakeStore s;
  auto main = ResolveLoginRealm(ctx, s, "", false, "", "").Realm;
  ASSERT_TRUE(main->Main());
  model::User none, super, t5;
  super.ProviderID = 1;
  t5.ProviderID = 5;
  EXPECT_TRUE(main->Admits(&none));
  EXPECT_TRUE(main->Admits(&super));
  EXPECT_FALSE(main->Admits(&t5));
  EXPECT_TRUE(main->AdmitsCredential(&t5));  // unnamed realms do not restrict credentials
  main->NotePinned(0);
  EXPECT_FALSE(main->Admits(&t5));
  main->NotePinned(5);
  EXPECT_EQ(main->PinnedTenant(), 5);
  EXPECT_TRUE(main->Admits(&t5));

  auto named = ResolveLoginRealm(ctx, s, "", true, "", "").Realm;
  named->NotePinned(5);
  EXPECT_EQ(named->PinnedTenant(), 0);
  EXPECT_FALSE(named->Admits(&t5));
  EXPECT_FALSE(named->AdmitsCredential(&t5));
  EXPECT_FALSE(named->Admits(nullptr));

  EXPECT_TRUE(LoginRealmAdmits(ctx, &t5));
  EXPECT_FALSE(LoginRealmAdmits(ctx, nullptr));
  base::Context withRealm = WithLoginRealm(ctx, named);
  EXPECT_EQ(LoginRealmFrom(withRealm), named);
  EXPECT_FALSE(LoginRealmAdmits(withRealm, &t5));
  EXPECT_EQ(LoginRealmFrom(WithLoginRealm(ctx, nullptr)), nullptr);

  EXPECT_EQ(LoginHostFrom(WithLoginHost(ctx, " Acme.Test ")), "acme.test");
  EXPECT_EQ(LoginHostFrom(WithLoginHost(ctx, "  ")), "");
  http::Request r = http::NewRequest("GET", "/");
  r.host = "ACME.test:8443";
  EXPECT_EQ(LoginHostFrom(WithRequestLoginHost(ctx, r)), "acme.test");
}

TEST(LoginRealms, TenantHoming) {
  base::Context ctx = base::Background();
  RealmFakeStore s;
  TenantHoming off{false, "acme"};
  auto h0 = off.Home(ctx, s);
  ASSERT_TRUE(h0);
  EXPECT_FALSE(h0->Tenant);

  TenantHoming pinned{true, " acme "};
  auto superNamed = ResolveLoginRealm(ctx, s, "", true, "", "").Realm;
  auto named = pinned.Home(WithLoginRealm(ctx, superNamed), s);
  ASSERT_FALSE(named);
  EXPECT_TRUE(base::Is(named.error(), ErrTenantUndetermined));

  auto betaNamed = ResolveLoginRealm(ctx, s, "beta", true, "", "").Realm;
  EXPECT_EQ(pinned.Home(WithLoginRealm(ctx, betaNamed), s)->Tenant->ID, 6);
  EXPECT_EQ(pinned.Home(WithLoginHost(ctx, "beta.test"), s)->Tenant->ID, 6);
  auto byPin = pinned.Home(ctx, s);
  ASSERT_TRUE(byPin);
  EXPECT_EQ(byPin->Tenant->ID, 5);
  EXPECT_TRUE(byPin->Pinned);

  TenantHoming ghost{true, "ghost"};
  auto g = ghost.Home(ctx, s);
  ASSERT_FALSE(g);
  EXPECT_TRUE(base::Is(g.error(), ErrTenantUndetermined));
  EXPECT_EQ(g.error().message(),
            "auth: cannot determine which tenant this login belongs to: pinned provider \"ghost\" does not exist");
  EXPECT_TRUE(base::Is(TenantHoming{true, ""}.Home(ctx, s).error(), ErrTenantUndetermined));
  EXPECT_FALSE(ghost.DirectoryRealm(ctx, s).Tenant);
  s.fail = true;
  auto down = pinned.Home(ctx, s);
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().message(),
            "auth: cannot determine which tenant this login belongs to: pinned provider \"acme\": db down");
  s.fail = false;

  // A directory sign-in on the platform's host pins the unnamed realm.
  auto main = ResolveLoginRealm(ctx, s, "", false, "", "").Realm;
  base::Context signIn = WithLoginRealm(ctx, main);
  auto dir = pinned.DirectoryRealm(signIn, s);
  EXPECT_EQ(dir.Realm, "acme");
  NoteHome(signIn, dir.Tenant, dir.Pinned);
  EXPECT_EQ(main->PinnedTenant(), 5);
  model::User t5;
  t5.ProviderID = 5;
  EXPECT_TRUE(LoginRealmAdmits(signIn, &t5));
}

}  // namespace
}  // namespace tavmo::auth
