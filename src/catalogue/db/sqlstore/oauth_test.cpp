// MCP OAuth records (ceilings, expiry, take-once under a race) and the
// single-sign-on identity operations.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "catalogue/db/not_found.h"
#include "catalogue/db/sqlstore/access_fixture.h"
#include "catalogue/db/oauth_records.h"

namespace tavmo::db::sqlstore {
namespace {

class MCPOAuthTest : public AccessTest {
 protected:
  std::pair<int64_t, int64_t> Counters() {
    int64_t all = -1, anon = -1;
    EXPECT_TRUE(db_.QueryRow(ctx, "SELECT record_count, anonymous_count FROM mcp_oauth_record_lock WHERE lock_id=1")
                    .Scan(all, anon));
    return {all, anon};
  }
  // n records of the kind with that expiry, and the counters to match.
  void Fill(std::string_view kind, int64_t n, int64_t expires) {
    Exec("INSERT INTO mcp_oauth_records (kind, record_key, payload, expires_at) " + Series(n) + " SELECT ?, " +
             Concat("'k'", "x") + ", 'p', ? FROM c",
         kind, expires);
    int64_t anon = IsAnonymousMCPOAuthKind(kind) ? n : 0;
    Exec("UPDATE mcp_oauth_record_lock SET record_count=record_count+?, anonymous_count=anonymous_count+?", n, anon);
  }
  int64_t Later() { return base::UnixSeconds(base::Now()) + 600; }
};

TEST_F(MCPOAuthTest, InvalidKindsAndKeysAreRefusedBeforeTheDatabase) {
  for (auto [kind, key] : std::vector<std::pair<std::string, std::string>>{
           {std::string(33, 'k'), "key"}, {"grant", std::string(129, 'x')}, {"  ", "key"}, {"grant", "\t"}, {"", "k"}}) {
    auto st = store->CreateMCPOAuthRecord(ctx, kind, key, "{}", Later());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "MCP OAuth record: invalid kind or key");
  }
  EXPECT_TRUE(store->CreateMCPOAuthRecord(ctx, std::string(32, 'k'), std::string(128, 'x'), "{}", Later()));
  EXPECT_EQ(Counters(), std::make_pair(int64_t{1}, int64_t{0}));
}

TEST_F(MCPOAuthTest, RecordsAreReadUntilExpiryAndTakenOnce) {
  int64_t now = base::UnixSeconds(base::Now());
  ASSERT_TRUE(store->CreateMCPOAuthRecord(ctx, "client", "c1", "{\"name\":\"app\"}", now + 600));
  EXPECT_EQ(store->GetMCPOAuthRecord(ctx, "client", "c1", now).value(), "{\"name\":\"app\"}");
  EXPECT_EQ(store->GetMCPOAuthRecord(ctx, "client", "c1", now).value(), "{\"name\":\"app\"}");  // stays
  EXPECT_TRUE(IsNotFound(store->GetMCPOAuthRecord(ctx, "client", "c1", now + 600).error()));

  // A live record cannot be created twice; the counters do not move.
  auto dup = store->CreateMCPOAuthRecord(ctx, "client", "c1", "{}", now + 600);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message().rfind("create MCP OAuth record: ", 0), 0u);
  EXPECT_EQ(Counters(), std::make_pair(int64_t{1}, int64_t{1}));

  // Expiry equal to now is not live.
  EXPECT_TRUE(IsNotFound(store->TakeMCPOAuthRecord(ctx, "client", "c1", now + 600).error()));
  EXPECT_EQ(store->TakeMCPOAuthRecord(ctx, "client", "c1", now).value(), "{\"name\":\"app\"}");
  EXPECT_TRUE(IsNotFound(store->TakeMCPOAuthRecord(ctx, "client", "c1", now).error()));
  EXPECT_EQ(Counters(), std::make_pair(int64_t{0}, int64_t{0}));

  // An expired record of the same kind and key is pruned by the next create.
  Exec("INSERT INTO mcp_oauth_records (kind, record_key, payload, expires_at) VALUES ('grant', 'g', 'old', 1)");
  Exec("UPDATE mcp_oauth_record_lock SET record_count=1");
  ASSERT_TRUE(store->CreateMCPOAuthRecord(ctx, "grant", "g", "new", now + 60));
  EXPECT_EQ(store->GetMCPOAuthRecord(ctx, "grant", "g", now).value(), "new");
  EXPECT_EQ(Counters(), std::make_pair(int64_t{1}, int64_t{0}));
}

TEST_F(MCPOAuthTest, CeilingsKeepRoomForSignedInKinds) {
  Fill("client", kMCPOAuthMaxAnonymous, Later());
  auto full = store->CreateMCPOAuthRecord(ctx, "request", "r", "{}", Later());
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message(), "MCP OAuth record capacity reached");
  EXPECT_TRUE(store->CreateMCPOAuthRecord(ctx, "grant", "g1", "{}", Later()));
  Fill("grant", kMCPOAuthMaxRecords - kMCPOAuthMaxAnonymous - 1, Later());
  EXPECT_EQ(Counters().first, kMCPOAuthMaxRecords);
  EXPECT_EQ(store->CreateMCPOAuthRecord(ctx, "grant", "g2", "{}", Later()).error().message(),
            "MCP OAuth record capacity reached");

  // Once the anonymous records have expired, the next create prunes them.
  Exec("UPDATE mcp_oauth_records SET expires_at=1 WHERE kind='client'");
  ASSERT_TRUE(store->CreateMCPOAuthRecord(ctx, "request", "r", "{}", Later()));
  EXPECT_EQ(Counters(), std::make_pair(kMCPOAuthMaxRecords - kMCPOAuthMaxAnonymous + 1, int64_t{1}));
}

TEST_F(MCPOAuthTest, RacingTakersGetTheRecordOnce) {
  constexpr int kThreads = 8;
  for (int round = 0; round < 3; ++round) {
    std::string key = "code-" + std::to_string(round);
    ASSERT_TRUE(store->CreateMCPOAuthRecord(ctx, "grant", key, "payload", Later()));
    std::atomic<int> won{0}, lost{0}, failed{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&] {
        while (!go.load()) std::this_thread::yield();
        auto r = store->TakeMCPOAuthRecord(ctx, "grant", key, base::UnixSeconds(base::Now()));
        if (r) {
          EXPECT_EQ(*r, "payload");
          ++won;
        } else if (IsNotFound(r.error())) {
          ++lost;
        } else {
          ADD_FAILURE() << r.error().message();
          ++failed;
        }
      });
    }
    go = true;
    for (auto& t : threads) t.join();
    EXPECT_EQ(won.load(), 1);
    EXPECT_EQ(lost.load(), kThreads - 1);
    EXPECT_EQ(Counters(), std::make_pair(int64_t{0}, int64_t{0}));
  }
}

class OIDCIdentityTest : public AccessTest {
 protected:
  void SetUp() override {
    AccessTest::SetUp();
    oidc.Pool = db_;
    oidc.GetUser = [this](const base::Context& c, int64_t id) { return ReadUser(c, id); };
    acme = MakeProvider("acme").ID;
    platform = store->GetSupertenant(ctx).value()->ID;
  }
  OIDCIdentitySQL oidc;
  int64_t acme = 0, platform = 0;
};

TEST_F(OIDCIdentityTest, IdentitiesAreFoundWithinTheTenant) {
  int64_t inAcme = MakeUser("a@x.test", acme);
  int64_t noTenant = MakeUser("n@x.test");
  ASSERT_TRUE(oidc.SetUserOIDCIdentity(ctx, inAcme, "https://idp", "sub-1"));
  ASSERT_TRUE(oidc.SetUserOIDCIdentity(ctx, noTenant, "https://idp", "sub-2"));
  EXPECT_EQ(oidc.SetUserOIDCIdentity(ctx, inAcme, "", "sub").error().message(),
            "db: an SSO identity needs an issuer and a subject");

  UserTenant inA{acme, false};
  UserTenant main{platform, true};
  auto u = oidc.GetUserByOIDCIdentity(ctx, inA, "https://idp", "sub-1").value();
  ASSERT_TRUE(u);
  EXPECT_EQ(u->ID, inAcme);
  EXPECT_TRUE(u->SSOLinked);
  EXPECT_FALSE(oidc.GetUserByOIDCIdentity(ctx, inA, "https://idp", "").value());
  EXPECT_FALSE(oidc.GetUserByOIDCIdentity(ctx, inA, "https://idp", "sub-2").value());
  EXPECT_FALSE(oidc.GetUserByOIDCIdentity(ctx, UserTenant{platform, false}, "https://idp", "sub-2").value());
  EXPECT_EQ(oidc.GetUserByOIDCIdentity(ctx, main, "https://idp", "sub-2").value()->ID, noTenant);

  EXPECT_EQ(oidc.GetUserInTenantByEmail(ctx, inA, "a@x.test").value()->ID, inAcme);
  EXPECT_FALSE(oidc.GetUserInTenantByEmail(ctx, inA, "n@x.test").value());
  EXPECT_EQ(oidc.GetUserInTenantByEmail(ctx, main, "n@x.test").value()->ID, noTenant);
  // Under the platform's tenant an account naming it wins over one without.
  int64_t named = MakeUser("p@x.test", platform);
  ASSERT_TRUE(oidc.SetUserOIDCIdentity(ctx, named, "https://idp", "sub-2"));
  EXPECT_EQ(oidc.GetUserByOIDCIdentity(ctx, main, "https://idp", "sub-2").value()->ID, named);
  EXPECT_FALSE(oidc.GetUserInTenantByEmail(ctx, main, "").value());

  EXPECT_TRUE(oidc.ClearUserOIDCIdentity(ctx, inAcme).value());
  EXPECT_FALSE(oidc.ClearUserOIDCIdentity(ctx, inAcme).value());
  EXPECT_FALSE(oidc.GetUserByOIDCIdentity(ctx, inA, "https://idp", "sub-1").value());
  EXPECT_FALSE(ReadUser(ctx, inAcme).value().SSOLinked);
}

TEST_F(OIDCIdentityTest, DisabledReasonAndTrustSwitch) {
  int64_t u = MakeUser("d@x.test");
  EXPECT_EQ(oidc.SetUserDisabledReason(ctx, u, "").error().message(), "db: a disabled reason is needed");
  EXPECT_TRUE(ReadUser(ctx, u).value().Enabled);
  ASSERT_TRUE(oidc.SetUserDisabledReason(ctx, u, "directory"));
  model::User got = ReadUser(ctx, u).value();
  EXPECT_FALSE(got.Enabled);
  EXPECT_EQ(got.DisabledReason, "directory");

  ASSERT_TRUE(oidc.SetProviderOIDCTrustEmail(ctx, acme, true));
  EXPECT_TRUE(store->GetProvider(ctx, acme).value().OIDCTrustEmail);
  ASSERT_TRUE(oidc.SetProviderOIDCTrustEmail(ctx, acme, false));
  EXPECT_FALSE(store->GetProvider(ctx, acme).value().OIDCTrustEmail);
}

}  // namespace
}  // namespace tavmo::db::sqlstore
