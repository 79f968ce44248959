// The kept sign-in answers over a real catalogue (SQLite, or with
// TAVMO_STORE_ENGINE=postgres the private PostgreSQL, whose notifications
// arrive on a connection of their own): an answer read once is given
// again without the catalogue, and every change to what it was read from
// is seen by the next read, whoever makes it.
#include "catalogue/signincache/signincache.h"

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "catalogue/db/not_found.h"
#include "catalogue/db/sqlstore/store_fixture.h"

namespace tavmo::signincache {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kKey = "5e55105e55105e55105e55105e55105e55105e55105e55105e55105e55105e55";
constexpr std::string_view kTokenKey = "70ce170ce170ce170ce170ce170ce170ce170ce170ce170ce170ce170ce170ce";

class SigninCacheTest : public db::sqlstore::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    cached = std::make_shared<Store>(store, std::dynamic_pointer_cast<db::SigninWatch>(store));
    auto u = store->CreateUser(ctx, "kept@example.test", "", "user", "en", "UTC");
    ASSERT_TRUE(u) << u.error().message();
    user = *u;
    ASSERT_TRUE(store->CreateSession(ctx, user.ID, kKey, base::Now() + 1h, "", ""));
    model::APIToken t;
    t.UserID = user.ID;
    t.Label = "kept";
    t.TokenHash = std::string(kTokenKey);
    t.Scopes = "read,write";
    auto made = store->CreateAPIToken(ctx, t);
    ASSERT_TRUE(made) << made.error().message();
    token = *made;
  }

  // Reads until an answer comes from the kept ones (on PostgreSQL once the
  // listener is up); false when none came within 5 s.
  bool Warm() {
    for (auto until = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < until;) {
      const uint64_t kept = cached->Kept();
      if (!cached->GetSessionAccount(ctx, kKey) || !cached->GetAPITokenAccount(ctx, kTokenKey)) return false;
      if (!cached->GetSessionAccount(ctx, kKey) || !cached->GetAPITokenAccount(ctx, kTokenKey)) return false;
      if (cached->Kept() >= kept + 2) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // Whether seen holds for the next read: at once on SQLite, whose counter
  // is read by every check; within 1 s on PostgreSQL, whose notification
  // comes on another connection.
  bool Seen(const std::function<bool()>& seen) {
    if (OnSQLite()) return seen();
    for (auto until = std::chrono::steady_clock::now() + 1s; std::chrono::steady_clock::now() < until;) {
      if (seen()) return true;
      std::this_thread::sleep_for(2ms);
    }
    return seen();
  }

  std::string Past() const { return OnPostgres() ? "now() - interval '1 hour'" : "datetime('now', '-1 hour')"; }

 public:
  // For the cases' checks.
  using StoreTest::ctx;
  std::shared_ptr<Store> cached;
  model::User user;
  model::APIToken token;
};

bool refused(const base::Result<db::SharedSessionAccount>& got) { return !got && db::IsNotFound(got.error()); }
bool refusedToken(const base::Result<db::SharedTokenAccount>& got) { return !got && db::IsNotFound(got.error()); }

TEST_F(SigninCacheTest, AnAnswerReadOnceIsGivenAgainWithoutTheCatalogue) {
  ASSERT_TRUE(Warm());
  const uint64_t read = cached->Read();
  // The kept answers are one shared value each, not a copy per request.
  auto first = cached->GetSessionAccount(ctx, kKey);
  ASSERT_TRUE(first && *first);
  auto firstToken = cached->GetAPITokenAccount(ctx, kTokenKey);
  ASSERT_TRUE(firstToken && *firstToken);
  for (int i = 0; i < 20; ++i) {
    auto s = cached->GetSessionAccount(ctx, kKey);
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(s->get(), first->get());
    EXPECT_EQ((*s)->User.ID, user.ID);
    EXPECT_GT((*s)->Expires, base::Now() + 59min);
    auto t = cached->GetAPITokenAccount(ctx, kTokenKey);
    ASSERT_TRUE(t) << t.error().message();
    EXPECT_EQ(t->get(), firstToken->get());
    EXPECT_EQ((*t)->Token.ID, token.ID);
    EXPECT_EQ((*t)->User.ID, user.ID);
  }
  EXPECT_EQ(cached->Read(), read);
  // A token's last use is no change to what a sign-in reads.
  ASSERT_TRUE(store->TouchAPIToken(ctx, token.ID));
  ASSERT_TRUE(cached->GetAPITokenAccount(ctx, kTokenKey));
  if (OnSQLite()) {
    EXPECT_EQ(cached->Read(), read);
  }
}

// Changes made beside this store (another server, a command on the
// catalogue), each seen by the next sign-in read.
TEST_F(SigninCacheTest, ChangesMadeElsewhereAreSeenByTheNextRead) {
  struct Case {
    const char* name;
    std::string stmt;  // "?" is the account, "#" the token
    std::function<bool(SigninCacheTest&)> seen;
  };
  const std::string past = Past();
  const std::vector<Case> cases = {
      {"session ended", "DELETE FROM sessions WHERE user_id = ?",
       [](SigninCacheTest& t) { return refused(t.cached->GetSessionAccount(t.ctx, kKey)); }},
      {"session cut short", "UPDATE sessions SET expires_at = " + past + " WHERE user_id = ?",
       [](SigninCacheTest& t) { return refused(t.cached->GetSessionAccount(t.ctx, kKey)); }},
      {"account disabled", "UPDATE users SET enabled = FALSE WHERE id = ?",
       [](SigninCacheTest& t) {
         auto s = t.cached->GetSessionAccount(t.ctx, kKey);
         auto k = t.cached->GetAPITokenAccount(t.ctx, kTokenKey);
         return s && !(*s)->User.Enabled && k && !(*k)->User.Enabled;
       }},
      {"role changed", "UPDATE users SET role = 'admin' WHERE id = ?",
       [](SigninCacheTest& t) {
         auto s = t.cached->GetSessionAccount(t.ctx, kKey);
         return s && (*s)->User.Role == "admin";
       }},
      {"account removed", "DELETE FROM users WHERE id = ?",
       [](SigninCacheTest& t) {
         return refused(t.cached->GetSessionAccount(t.ctx, kKey)) &&
                refusedToken(t.cached->GetAPITokenAccount(t.ctx, kTokenKey));
       }},
      {"overrides set", "INSERT INTO user_permissions (user_id, overrides_json) VALUES (?, '{\"files.purge\":\"deny\"}')",
       [](SigninCacheTest& t) {
         auto s = t.cached->GetSessionAccount(t.ctx, kKey);
         return s && (*s)->Overrides && (*s)->Overrides->count("files.purge") == 1;
       }},
      {"tenant disabled",
       "UPDATE providers SET enabled = FALSE WHERE id = (SELECT provider_id FROM users WHERE id = ?)",
       [](SigninCacheTest& t) {
         auto s = t.cached->GetSessionAccount(t.ctx, kKey);
         return s && (*s)->Tenant && !(*s)->Tenant->Enabled;
       }},
      {"token revoked", "DELETE FROM api_tokens WHERE id = #",
       [](SigninCacheTest& t) { return refusedToken(t.cached->GetAPITokenAccount(t.ctx, kTokenKey)); }},
      {"token narrowed", "UPDATE api_tokens SET scopes = 'read' WHERE id = #",
       [](SigninCacheTest& t) {
         auto k = t.cached->GetAPITokenAccount(t.ctx, kTokenKey);
         return k && (*k)->Token.Scopes == "read";
       }},
      {"token expired", "UPDATE api_tokens SET expires_at = " + past + " WHERE id = #",
       [](SigninCacheTest& t) {
         auto k = t.cached->GetAPITokenAccount(t.ctx, kTokenKey);
         return k && (*k)->Token.ExpiresAt && *(*k)->Token.ExpiresAt < base::Now();
       }},
  };
  // The account's tenant, so that a change to it shows.
  auto tenants = store->ListProviders(ctx);
  ASSERT_TRUE(tenants && !tenants->empty());
  const int64_t tenant = tenants->front().ID;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(store->SetUserProvider(ctx, user.ID, tenant, ""));
    ASSERT_TRUE(Warm());
    std::string stmt = c.stmt;
    if (auto at = stmt.find('#'); at != std::string::npos) stmt.replace(at, 1, std::to_string(token.ID));
    if (stmt.find('?') != std::string::npos) {
      Exec(stmt, user.ID);
    } else {
      Exec(stmt);
    }
    EXPECT_TRUE(Seen([&] { return c.seen(*this); }));
  }
}

// This process's writes through the store are seen by the very next read,
// on every engine, also when they commit inside a transaction.
TEST_F(SigninCacheTest, WritesThroughTheStoreAreSeenAtOnce) {
  struct Case {
    const char* name;
    std::function<base::Status(SigninCacheTest&)> write;
    std::function<bool(SigninCacheTest&)> seen;
  };
  auto sessionGone = [](SigninCacheTest& t) { return refused(t.cached->GetSessionAccount(t.ctx, kKey)); };
  const std::vector<Case> cases = {
      {"sign-out", [](SigninCacheTest& t) { return t.cached->DeleteSession(t.ctx, kKey); }, sessionGone},
      {"other sessions ended",
       [](SigninCacheTest& t) { return t.cached->DeleteSessionsForUser(t.ctx, t.user.ID, ""); }, sessionGone},
      {"sign-out in a transaction",
       [](SigninCacheTest& t) {
         return t.cached->WithTx(t.ctx, [&](const base::Context& tx) -> base::Status {
           TRY(t.cached->DeleteSession(tx, kKey));
           return base::Ok();
         });
       },
       sessionGone},
      {"role changed", [](SigninCacheTest& t) { return t.cached->UpdateUserRole(t.ctx, t.user.ID, "admin"); },
       [](SigninCacheTest& t) {
         auto s = t.cached->GetSessionAccount(t.ctx, kKey);
         return s && (*s)->User.Role == "admin";
       }},
      {"account disabled", [](SigninCacheTest& t) { return t.cached->SetUserEnabled(t.ctx, t.user.ID, false); },
       [](SigninCacheTest& t) {
         auto s = t.cached->GetSessionAccount(t.ctx, kKey);
         return s && !(*s)->User.Enabled;
       }},
      {"overrides set",
       [](SigninCacheTest& t) {
         return t.cached->SetUserPermissionOverrides(t.ctx, t.user.ID, {{"files.purge", "deny"}}, std::nullopt);
       },
       [](SigninCacheTest& t) {
         auto k = t.cached->GetAPITokenAccount(t.ctx, kTokenKey);
         return k && (*k)->Overrides.count("files.purge") == 1;
       }},
      {"token revoked", [](SigninCacheTest& t) { return t.cached->DeleteAPIToken(t.ctx, t.token.ID); },
       [](SigninCacheTest& t) { return refusedToken(t.cached->GetAPITokenAccount(t.ctx, kTokenKey)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(Warm());
    auto st = c.write(*this);
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_TRUE(c.seen(*this));
  }
}

TEST_F(SigninCacheTest, ASessionEndsWhenItsKeptEndComes) {
  constexpr std::string_view kShort = "0000000000000000000000000000000000000000000000000000000000005407";
  // Whole seconds: the catalogue compares with a clock of one second.
  const auto end = std::chrono::ceil<std::chrono::seconds>(base::Now()) + 2s;
  ASSERT_TRUE(store->CreateSession(ctx, user.ID, kShort, end, "", ""));
  ASSERT_TRUE(Warm());
  ASSERT_TRUE(cached->GetSessionAccount(ctx, kShort));
  auto again = cached->GetSessionAccount(ctx, kShort);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->Expires, end);
  std::this_thread::sleep_until(std::chrono::system_clock::time_point(end.time_since_epoch()) + 50ms);
  const uint64_t kept = cached->Kept();
  EXPECT_TRUE(refused(cached->GetSessionAccount(ctx, kShort)));
  EXPECT_EQ(cached->Kept(), kept);
}

TEST_F(SigninCacheTest, InsideATransactionTheCatalogueIsRead) {
  ASSERT_TRUE(Warm());
  auto st = cached->WithTx(ctx, [&](const base::Context& tx) -> base::Status {
    // Through the store below: nothing here forgets the kept answer.
    TRY(store->DeleteSession(tx, kKey));
    EXPECT_TRUE(refused(cached->GetSessionAccount(tx, kKey)));
    return base::Fail("roll back");
  });
  EXPECT_FALSE(st);
  auto s = cached->GetSessionAccount(ctx, kKey);
  EXPECT_TRUE(s) << s.error().message();
}

TEST_F(SigninCacheTest, WithoutAWatchEveryReadGoesToTheCatalogue) {
  Store blind(store, nullptr);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(blind.GetSessionAccount(ctx, kKey));
  EXPECT_EQ(blind.Read(), 3u);
  EXPECT_EQ(blind.Kept(), 0u);
}

TEST(SigninCache, AnAnswerReadWhileSomethingWasForgottenIsNotKept) {
  Cache cache(Limits{});
  db::SessionAccount a;
  a.User.ID = 7;
  a.Expires = base::Now() + 1h;
  const base::Time now = base::Now();
  struct Case {
    const char* name;
    std::function<void()> forget;
  };
  for (const Case& c : std::vector<Case>{{"another key", [&] { cache.ForgetKey("other"); }},
                                         {"another account", [&] { cache.ForgetAccount(99); }},
                                         {"everything", [&] { cache.ForgetAll(); }}}) {
    SCOPED_TRACE(c.name);
    const uint64_t began = cache.Generation();
    c.forget();
    cache.PutSession("k", std::make_shared<const db::SessionAccount>(a), began, now);
    EXPECT_FALSE(cache.FindSession("k", now));
  }
  cache.PutSession("k", std::make_shared<const db::SessionAccount>(a), cache.Generation(), now);
  ASSERT_TRUE(cache.FindSession("k", now));
  cache.ForgetAccount(7);
  EXPECT_FALSE(cache.FindSession("k", now));
  cache.PutSession("k", std::make_shared<const db::SessionAccount>(a), cache.Generation(), now);
  cache.ForgetKey("k");
  EXPECT_FALSE(cache.FindSession("k", now));
  cache.PutSession("k", std::make_shared<const db::SessionAccount>(a), cache.Generation(), now);
  cache.ForgetAll();
  EXPECT_FALSE(cache.FindSession("k", now));
  // Kept past the longest time, an answer is read again.
  cache.PutSession("k", std::make_shared<const db::SessionAccount>(a), cache.Generation(), now);
  EXPECT_FALSE(cache.FindSession("k", now + Limits{}.longest));
}

TEST(SigninCache, KeepsAtMostItsLimit) {
  Cache cache(Limits{32, std::chrono::minutes(10)});
  db::SessionAccount a;
  a.Expires = base::Now() + 1h;
  for (int i = 0; i < 1000; ++i) {
    a.User.ID = i;
    cache.PutSession("key" + std::to_string(i), std::make_shared<const db::SessionAccount>(a), cache.Generation(), base::Now());
  }
  EXPECT_LE(cache.Size(), 32u);
  EXPECT_GE(cache.Size(), 16u);
  EXPECT_TRUE(cache.FindSession("key999", base::Now()));
}

}  // namespace
}  // namespace tavmo::signincache
