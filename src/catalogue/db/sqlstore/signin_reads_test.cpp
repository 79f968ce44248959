// The joined sign-in reads: a live session's or a token's account, the
// same record GetUser reads, with the account's tenant as it stands now.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "catalogue/db/not_found.h"
#include "catalogue/db/sqlstore/signin_reads.h"
#include "catalogue/db/sqlstore/store_fixture.h"
#include "catalogue/db/store_records.h"
#include "lib/sql/sql.h"
#include "lib/sql/sqlite_testing.h"
#include "catalogue/model/accounts.h"

namespace tavmo::db::sqlstore {
namespace {

class SigninReadsTest : public StoreTest {
 protected:
  model::User SigninUser(std::string_view email) {
    auto u = store->CreateUser(ctx, email, "$2b$hash", "user", "en", "UTC");
    EXPECT_TRUE(u) << (u ? "" : u.error().message());
    return u.value_or(model::User{});
  }
  int64_t SigninTenant(std::string_view slug, bool enabled, bool platform) {
    Exec("INSERT INTO providers (slug, name, enabled, is_supertenant) VALUES (?, ?, ?, ?)", slug, slug,
         int64_t(enabled), int64_t(platform));
    auto p = store->GetProviderBySlug(ctx, slug);
    EXPECT_TRUE(p && *p);
    return p && *p ? (*p)->ID : 0;
  }
};

// Fields GetUser fills that the joined read must fill the same way.
void expectSameAccount(const model::User& got, const model::User& want) {
  EXPECT_EQ(got.ID, want.ID);
  EXPECT_EQ(got.Email, want.Email);
  EXPECT_EQ(got.Role, want.Role);
  EXPECT_EQ(got.Enabled, want.Enabled);
  EXPECT_EQ(got.ProviderID, want.ProviderID);
  EXPECT_EQ(got.Username, want.Username);
  EXPECT_EQ(got.DisplayName, want.DisplayName);
  EXPECT_EQ(got.TOTPEnabled, want.TOTPEnabled);
  EXPECT_EQ(got.AuthSource, want.AuthSource);
  EXPECT_EQ(base::UnixSeconds(got.CreatedAt), base::UnixSeconds(want.CreatedAt));
}

TEST_F(SigninReadsTest, SessionAccountIsTheLiveSessionsAccountWithItsTenant) {
  model::User a = SigninUser("a@x.test");
  ASSERT_TRUE(store->UpdateUserDisplayName(ctx, a.ID, "Ann"));
  std::string live(64, 'a'), dead(64, 'd');
  ASSERT_TRUE(store->CreateSession(ctx, a.ID, live, base::Now() + base::hours(1), "", ""));
  ASSERT_TRUE(store->CreateSession(ctx, a.ID, dead, base::Now() - base::minutes(1), "", ""));

  // Tenants as the block check tells them apart: none, the platform's,
  // an enabled one, a suspended one.
  int64_t platform = SigninTenant("platform-x", true, true);
  int64_t open = SigninTenant("open", true, false);
  int64_t shut = SigninTenant("shut", false, false);
  struct Case {
    const char* name;
    std::optional<int64_t> tenant;
    bool enabled;
    bool is_platform;
  };
  for (const Case& c : {Case{"none", std::nullopt, false, false}, Case{"platform", platform, true, true},
                        Case{"open", open, true, false}, Case{"shut", shut, false, false}}) {
    SCOPED_TRACE(c.name);
    if (c.tenant) {
      ASSERT_TRUE(store->SetUserProvider(ctx, a.ID, *c.tenant, ""));
    } else {
      Exec("UPDATE users SET provider_id=NULL WHERE id=?", a.ID);
    }
    auto got = store->GetSessionAccount(ctx, live);
    ASSERT_TRUE(got) << got.error().message();
    expectSameAccount((*got)->User, store->GetUser(ctx, a.ID).value());
    EXPECT_EQ((*got)->User.DisplayName, "Ann");
    ASSERT_EQ((*got)->Tenant.has_value(), c.tenant.has_value());
    if (c.tenant) {
      EXPECT_EQ((*got)->Tenant->ID, *c.tenant);
      EXPECT_EQ((*got)->Tenant->Enabled, c.enabled);
      EXPECT_EQ((*got)->Tenant->IsSupertenant, c.is_platform);
    }
  }

  // A write to the account or its tenant shows on the next read.
  ASSERT_TRUE(store->SetUserEnabled(ctx, a.ID, false));
  ASSERT_TRUE(store->SetUserProvider(ctx, a.ID, open, ""));
  Exec("UPDATE providers SET enabled=FALSE WHERE id=?", open);
  auto after = store->GetSessionAccount(ctx, live);
  ASSERT_TRUE(after);
  EXPECT_FALSE((*after)->User.Enabled);
  EXPECT_FALSE((*after)->Tenant->Enabled);

  // The account's overrides as GetUserPermissionOverrides reads them: none
  // without a row, the stored ones after a write; a document that does not
  // decode leaves them unknown and still signs in.
  EXPECT_EQ((*after)->Overrides, std::optional<StringMap>(StringMap{}));
  ASSERT_TRUE(store->SetUserPermissionOverrides(ctx, a.ID, {{"files.purge", "deny"}}, std::nullopt));
  auto withOverrides = store->GetSessionAccount(ctx, live);
  ASSERT_TRUE(withOverrides);
  EXPECT_EQ((*withOverrides)->Overrides, store->GetUserPermissionOverrides(ctx, a.ID).value());
  EXPECT_EQ((*withOverrides)->Overrides->at("files.purge"), "deny");
  Exec("UPDATE user_permissions SET overrides_json='[' WHERE user_id=?", a.ID);
  auto undecodable = store->GetSessionAccount(ctx, live);
  ASSERT_TRUE(undecodable) << undecodable.error().message();
  EXPECT_FALSE((*undecodable)->Overrides);
  EXPECT_EQ((*undecodable)->User.ID, a.ID);

  for (const std::string& key : {dead, std::string(64, 'z'), std::string(64, 'A')}) {
    auto none = store->GetSessionAccount(ctx, key);
    ASSERT_FALSE(none) << key;
    EXPECT_TRUE(IsNotFound(none.error())) << none.error().message();
  }
}

// Many requests reading sessions at once (their reads may run together):
// each gets its own key's account from its own catalogue, expired and
// unknown keys find nothing, and a session ended (or an account disabled)
// before a read starts is never found by it.
// Session and token reads from many threads at once (which SQLite runs
// together): each caller gets the row of its own key, from its own
// catalogue, as it stands after the call began.
TEST_F(SigninReadsTest, ConcurrentSignInReadsEachGetTheirOwnAnswer) {
  model::User a = SigninUser("a@x.test");
  model::User b = SigninUser("b@x.test");
  std::string ka(64, 'a'), kb(64, 'b'), gone(64, 'g'), dead(64, 'd'), unknown(64, 'u');
  ASSERT_TRUE(store->CreateSession(ctx, a.ID, ka, base::Now() + base::hours(1), "", ""));
  ASSERT_TRUE(store->CreateSession(ctx, b.ID, kb, base::Now() + base::hours(1), "", ""));
  ASSERT_TRUE(store->CreateSession(ctx, a.ID, gone, base::Now() + base::hours(1), "", ""));
  ASSERT_TRUE(store->CreateSession(ctx, b.ID, dead, base::Now() - base::minutes(1), "", ""));
  // Tokens: one of each account, one revoked during the run; hashes that
  // differ from a's only in case or are unknown find nothing.
  std::string ta(64, 'c'), tb(64, 'e'), trevoked(64, 'f');
  int64_t revokedID = 0;
  for (auto [hash, owner] : {std::pair{&ta, a.ID}, std::pair{&tb, b.ID}, std::pair{&trevoked, a.ID}}) {
    model::APIToken t;
    t.UserID = owner;
    t.Label = "t";
    t.TokenHash = *hash;
    ASSERT_TRUE(store->CreateAPIToken(ctx, t));
    if (hash == &trevoked) revokedID = store->GetAPITokenByHash(ctx, *hash).value().ID;
  }

  // A second catalogue where key ka belongs to another account (which
  // has a's id there).
  std::shared_ptr<Store> other;
  std::string otherDir;
  int64_t otherID = 0;
  if (store->engine() == Engine::kSQLite) {
    char tmpl[] = "/tmp/tavmo-signin-other-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    otherDir = tmpl;
    std::filesystem::copy_file(Migrated(), otherDir + "/instance.sqlite");
    auto h = sqlite::Driver().Open(ctx, otherDir + "/instance.sqlite");
    ASSERT_TRUE(h);
    other = newStore(*h, Engine::kSQLite);
    otherID = other->CreateUser(ctx, "z@x.test", "", "user", "en", "UTC").value().ID;
    ASSERT_TRUE(other->CreateSession(ctx, otherID, ka, base::Now() + base::hours(1), "", ""));
  }

  std::atomic<bool> ended{false}, disabled{false}, revoked{false};
  std::atomic<int> faults{0};
  auto fault = [&](const std::string& what) {
    if (faults++ < 5) ADD_FAILURE() << what;
  };
  std::vector<std::thread> readers;
  for (int t = 0; t < 8; ++t) {
    readers.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        switch ((i + t) % 9) {
          case 0:
          case 1: {
            bool wasDisabled = disabled.load();
            auto got = store->GetSessionAccount(ctx, ka);
            if (!got || (*got)->User.Email != "a@x.test") fault("ka: not a's account");
            else if (wasDisabled && (*got)->User.Enabled) fault("ka: disabled account read as enabled");
            break;
          }
          case 2: {
            auto got = store->GetSessionAccount(ctx, kb);
            if (!got || (*got)->User.ID != b.ID) fault("kb: not b's account");
            break;
          }
          case 3: {
            bool wasEnded = ended.load();
            auto got = store->GetSessionAccount(ctx, gone);
            if (wasEnded && got) fault("ended session still found");
            if (got && (*got)->User.ID != a.ID) fault("gone: not a's account");
            break;
          }
          case 4: {
            const std::string& key = i % 2 ? dead : unknown;
            auto got = store->GetSessionAccount(ctx, key);
            if (got || !IsNotFound(got.error())) fault("dead or unknown key found");
            break;
          }
          case 5: {
            if (!other) break;
            auto got = other->GetSessionAccount(ctx, ka);
            if (!got || (*got)->User.ID != otherID || (*got)->User.Email != "z@x.test") fault("other catalogue: wrong account");
            break;
          }
          case 6: {
            const std::string& hash = i % 2 ? ta : tb;
            auto got = store->GetAPITokenAccount(ctx, hash);
            if (!got || (*got)->Token.TokenHash != hash || (*got)->User.ID != (i % 2 ? a.ID : b.ID))
              fault("token: not its own token and owner");
            break;
          }
          case 7: {
            bool wasRevoked = revoked.load();
            auto got = store->GetAPITokenAccount(ctx, trevoked);
            if (wasRevoked && got) fault("revoked token still found");
            if (got && (*got)->Token.ID != revokedID) fault("revoked: not its own token");
            break;
          }
          case 8: {
            std::string key = i % 2 ? std::string(64, 'C') : unknown;
            auto got = store->GetAPITokenAccount(ctx, key);
            if (got || !IsNotFound(got.error())) fault("unknown token hash found");
            break;
          }
        }
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(store->DeleteSession(ctx, gone));
  ended = true;
  ASSERT_TRUE(store->SetUserEnabled(ctx, a.ID, false));
  disabled = true;
  ASSERT_TRUE(store->DeleteAPIToken(ctx, revokedID));
  revoked = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(faults.load(), 0);
  if (other) (void)other->Close();
  if (!otherDir.empty()) std::filesystem::remove_all(otherDir);
}

// A burst of sign-in reads on a server's pool runs on no more connections
// than the pool keeps idle: none is opened for one read and closed after
// it, and each read still gets its own key's account.
TEST_F(SigninReadsTest, ABurstOfReadsStaysWithinThePoolsIdleConnections) {
  if (store->engine() == Engine::kMySQL) GTEST_SKIP() << "the store combines no sign-in reads on MySQL";
  const int idle = store->db().Stats().max_idle;
  std::vector<std::pair<std::string, int64_t>> keys;
  for (int i = 0; i < 6; ++i) {
    model::User u = SigninUser(fmt::format("u{}@x.test", i));
    keys.emplace_back(std::string(64, static_cast<char>('a' + i)), u.ID);
    ASSERT_TRUE(store->CreateSession(ctx, u.ID, keys.back().first, base::Now() + base::hours(1), "", ""));
  }
  std::atomic<bool> done{false};
  std::atomic<int> most{0}, wrong{0};
  std::thread watch([&] {
    while (!done) {
      most = std::max(most.load(), store->db().Stats().open);
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> readers;
  for (int t = 0; t < 16; ++t)
    readers.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) {
        const auto& [key, id] = keys[(t + i) % keys.size()];
        auto got = store->GetSessionAccount(ctx, key);
        if (!got || (*got)->User.ID != id) ++wrong;
      }
    });
  for (auto& r : readers) r.join();
  done = true;
  watch.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_LE(most.load(), std::max(idle, 1)) << "connections opened beyond the idle ones";
}

// Reads that queue while the one connection is held elsewhere for long
// (their leader waits for it, so they stop spinning and sleep) are all
// answered once it is free, each with its own account.
TEST_F(SigninReadsTest, ReadsQueuedBehindALongHoldAreAllAnswered) {
  if (store->engine() != Engine::kSQLite) GTEST_SKIP() << "one connection only on SQLite";
  model::User a = SigninUser("a@x.test");
  model::User b = SigninUser("b@x.test");
  std::string ka(64, 'a'), kb(64, 'b');
  ASSERT_TRUE(store->CreateSession(ctx, a.ID, ka, base::Now() + base::hours(1), "", ""));
  ASSERT_TRUE(store->CreateSession(ctx, b.ID, kb, base::Now() + base::hours(1), "", ""));
  auto tx = store->db().Begin(ctx);
  ASSERT_TRUE(tx);
  std::atomic<int> answered{0}, wrong{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 6; ++t) {
    readers.emplace_back([&, t] {
      const std::string& key = t % 2 ? kb : ka;
      auto got = store->GetSessionAccount(ctx, key);
      if (!got || (*got)->User.ID != (t % 2 ? b.ID : a.ID)) ++wrong;
      ++answered;
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(answered.load(), 0);
  ASSERT_TRUE(tx->Commit());
  for (auto& r : readers) r.join();
  EXPECT_EQ(answered.load(), 6);
  EXPECT_EQ(wrong.load(), 0);
}

// A caller that holds the one writing connection (rows left open on it)
// never waits for a combined read that needs that connection, even while
// others read: its own read runs on a reader and is answered.
TEST_F(SigninReadsTest, SessionReadWhileHoldingTheWriterIsReadOnAReader) {
  if (store->engine() != Engine::kSQLite) GTEST_SKIP() << "one writing connection only on SQLite";
  model::User a = SigninUser("a@x.test");
  std::string key(64, 'k');
  ASSERT_TRUE(store->CreateSession(ctx, a.ID, key, base::Now() + base::hours(1), "", ""));
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop) (void)store->GetSessionAccount(ctx, key);
  });
  int answered = 0;
  {
    auto pinned = store->db().Pin(ctx);
    EXPECT_TRUE(pinned);
    auto rows = pinned ? pinned->Query(ctx, "SELECT id FROM users") : base::Result<sql::Rows>(base::Fail("no pin"));
    EXPECT_TRUE(rows && rows->Next());
    EXPECT_TRUE(store->db().HeldHere());
    for (int i = 0; i < 50; ++i) {
      auto got = store->GetSessionAccount(ctx, key);
      EXPECT_TRUE(got) << got.error().message();
      if (got && (*got)->User.ID == a.ID) ++answered;
    }
  }
  stop = true;
  reader.join();
  EXPECT_EQ(answered, 50);
  EXPECT_TRUE(store->GetSessionAccount(ctx, key));
}

// A read that arrives while another one's statement runs, for the same key,
// takes that statement's row only when nothing was committed since the
// statement's read began: a commit by another connection or process just
// before it arrived, or between its queueing and the round's check, makes
// it read again. The commit lands at the
// worst moment, on the leader's thread between its statement and the
// check.
TEST_F(SigninReadsTest, ReadsArrivingMidStatementTakeItsRowOnlyIfNothingWasCommitted) {
  if (store->engine() != Engine::kSQLite) GTEST_SKIP() << "rows are kept between statements on SQLite only";
  model::User a = SigninUser("a@x.test");
  auto shared = OpenSharedStore(ctx);
  ASSERT_TRUE(shared) << shared.error().message();
  const std::string file = dir_ + "/instance.sqlite";
  const std::string disable = "UPDATE users SET enabled=0 WHERE id=" + std::to_string(a.ID);

  enum class By { kNobody, kConnection, kProcess };
  struct Case {
    const char* name;
    By by;
    bool before_queueing;  // the commit lands before the late read queues
  };
  const Case cases[] = {Case{"nothing committed", By::kNobody, true},
                      Case{"another connection, before", By::kConnection, true},
                      Case{"another connection, after", By::kConnection, false},
                      Case{"another process, before", By::kProcess, true},
                      Case{"another process, after", By::kProcess, false}};
  for (int run = 0; run < 5; ++run) {
    const Case& c = cases[run];
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(store->SetUserEnabled(ctx, a.ID, true));
    // A new session: no row of it is kept yet.
    const std::string ka(64, static_cast<char>('a' + run));
    ASSERT_TRUE(store->CreateSession(ctx, a.ID, ka, base::Now() + base::hours(1), "", ""));
    std::atomic<bool> fired{false}, committed{true}, answered{false};
    std::optional<base::Result<SharedSessionAccount>> late;
    std::thread reader;
    auto commit = [&] {
      if (c.by == By::kConnection) committed = bool((*shared)->SetUserEnabled(ctx, a.ID, false));
      if (c.by == By::kProcess) committed = sql::sqlite::testing::ShellExec(file, disable);
    };
    std::function<void()> hook = [&] {
      if (fired.exchange(true)) return;
      if (c.before_queueing) commit();
      reader = std::thread([&] {
        late = store->GetSessionAccount(ctx, ka);
        answered = true;
      });
      for (int i = 0; i < 10000 && signin_testing::QueuedSessionReads(*store) == 0 && !answered; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (!c.before_queueing) commit();
    };
    const uint64_t sharedBefore = signin_testing::SharedAnswers(*store);
    const int64_t second = base::UnixSeconds(base::Now());
    signin_testing::SetAfterStatement(*store, &hook);
    auto first = store->GetSessionAccount(ctx, ka);
    signin_testing::SetAfterStatement(*store, nullptr);
    if (reader.joinable()) reader.join();
    if (c.by == By::kProcess && !committed) {
      std::cout << "skipped: the sqlite3 shell did not run\n";
      continue;
    }
    ASSERT_TRUE(committed);
    ASSERT_TRUE(fired);
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_TRUE((*first)->User.Enabled);
    ASSERT_TRUE(late && *late) << (late ? late->error().message() : "no answer");
    if (c.by == By::kNobody) {
      // A row is kept for the wall-clock second its statement began in.
      if (base::UnixSeconds(base::Now()) == second) {
        EXPECT_EQ(signin_testing::SharedAnswers(*store), sharedBefore + 1) << "took the running statement's row";
      }
      EXPECT_TRUE((**late)->User.Enabled);
    } else {
      EXPECT_EQ(signin_testing::SharedAnswers(*store), sharedBefore) << "read again";
      EXPECT_FALSE((**late)->User.Enabled) << "the write committed before the check is seen";
    }
  }
  (void)(*shared)->Close();
}

// Reads one key until an answer comes from a kept row (the first read of a
// wall-clock second takes a statement): whether one did.
template <class Read>
bool signinKeptAnswer(Store& store, Read read) {
  for (int i = 0; i < 4; ++i) {
    const uint64_t before = signin_testing::SharedAnswers(store);
    if (!read()) return false;
    if (signin_testing::SharedAnswers(store) > before) return true;
  }
  return false;
}

// A row kept from an earlier request's statement answers a later request
// only while nothing was committed since: a write between two requests
// (none in flight) by this store, another connection or another process
// shows on the next request, on the session road and the token road.
TEST_F(SigninReadsTest, KeptRowsGiveWayToAnyWriteBetweenRequests) {
  if (store->engine() != Engine::kSQLite) GTEST_SKIP() << "rows are kept between statements on SQLite only";
  model::User a = SigninUser("a@x.test");
  auto shared = OpenSharedStore(ctx);
  ASSERT_TRUE(shared) << shared.error().message();
  const std::string file = dir_ + "/instance.sqlite";

  enum class By { kThisStore, kConnection, kProcess };
  struct Case {
    const char* name;
    By by;
    bool token;    // the token road, else the session road
    bool disable;  // disables the account, else ends the session or token
  };
  int n = 0;
  for (const Case& c : {Case{"session, this store: logout", By::kThisStore, false, false},
                        Case{"session, this store: disable", By::kThisStore, false, true},
                        Case{"session, another connection: delete", By::kConnection, false, false},
                        Case{"session, another connection: disable", By::kConnection, false, true},
                        Case{"session, another process: delete", By::kProcess, false, false},
                        Case{"session, another process: disable", By::kProcess, false, true},
                        Case{"token, this store: revoke", By::kThisStore, true, false},
                        Case{"token, another connection: disable", By::kConnection, true, true},
                        Case{"token, another process: revoke", By::kProcess, true, false}}) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(store->SetUserEnabled(ctx, a.ID, true));
    const std::string key = fmt::format("{:064d}", ++n);
    int64_t tokenID = 0;
    if (c.token) {
      model::APIToken t;
      t.UserID = a.ID;
      t.Label = "t";
      t.TokenHash = key;
      ASSERT_TRUE(store->CreateAPIToken(ctx, t));
      tokenID = store->GetAPITokenByHash(ctx, key).value().ID;
    } else {
      ASSERT_TRUE(store->CreateSession(ctx, a.ID, key, base::Now() + base::hours(1), "", ""));
    }
    // The account as the road reads it: nullopt when nothing is found.
    auto read = [&]() -> std::optional<model::User> {
      if (c.token) {
        auto got = store->GetAPITokenAccount(ctx, key);
        EXPECT_TRUE(got || IsNotFound(got.error())) << got.error().message();
        return got ? std::optional((*got)->User) : std::nullopt;
      }
      auto got = store->GetSessionAccount(ctx, key);
      EXPECT_TRUE(got || IsNotFound(got.error())) << got.error().message();
      return got ? std::optional((*got)->User) : std::nullopt;
    };
    ASSERT_TRUE(signinKeptAnswer(*store, [&] { return read().has_value(); })) << "a kept row answers";

    const std::string id = std::to_string(c.disable ? a.ID : tokenID);
    bool committed = true;
    switch (c.by) {
      case By::kThisStore:
      case By::kConnection: {
        Store& s = c.by == By::kThisStore ? *store : **shared;
        if (c.disable) committed = bool(s.SetUserEnabled(ctx, a.ID, false));
        else if (c.token) committed = bool(s.DeleteAPIToken(ctx, tokenID));
        else committed = bool(s.DeleteSession(ctx, key));
        break;
      }
      case By::kProcess:
        committed = sql::sqlite::testing::ShellExec(file, c.disable  ? "UPDATE users SET enabled=0 WHERE id=" + id
                                          : c.token ? "DELETE FROM api_tokens WHERE id=" + id
                                                    : "DELETE FROM sessions WHERE token='" + key + "'");
        if (!committed) {
          std::cout << "skipped: the sqlite3 shell did not run\n";
          continue;
        }
        break;
    }
    ASSERT_TRUE(committed);
    auto after = read();
    if (c.disable) {
      ASSERT_TRUE(after);
      EXPECT_FALSE(after->Enabled) << "the disabled account is seen";
    } else {
      EXPECT_FALSE(after) << "the ended session or token is not found";
    }
  }
  (void)(*shared)->Close();
}

// Under concurrent writes every read sees at least every write committed
// before it began: readers on several threads (on SQLite kept rows answer
// most of them) while writers on this store and another connection raise
// the account's quota one commit at a time.
TEST_F(SigninReadsTest, ConcurrentReadsSeeEveryWriteCommittedBeforeThem) {
  if (store->engine() == Engine::kMySQL) GTEST_SKIP() << "the store combines no sign-in reads on MySQL";
  model::User a = SigninUser("a@x.test");
  const std::string key(64, 'q');
  ASSERT_TRUE(store->CreateSession(ctx, a.ID, key, base::Now() + base::hours(1), "", ""));
  auto shared = OpenSharedStore(ctx);
  ASSERT_TRUE(shared) << shared.error().message();
  constexpr int64_t kWrites = 150;
  std::atomic<int64_t> committed{0};
  std::atomic<bool> done{false};
  std::atomic<int> stale{0}, failed{0};
  const uint64_t sharedBefore = signin_testing::SharedAnswers(*store);
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      while (!done) {
        const int64_t floor = committed.load();
        auto got = store->GetSessionAccount(ctx, key);
        if (!got) ++failed;
        else if ((*got)->User.QuotaBytes < floor) ++stale;
      }
    });
  }
  for (int64_t i = 1; i <= kWrites && failed == 0; ++i) {
    Store& s = i % 2 == 0 ? *store : **shared;
    ASSERT_TRUE(s.SetUserQuota(ctx, a.ID, i));
    committed = i;
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  done = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(stale, 0) << "a read missed a write committed before it began";
  if (store->engine() == Engine::kSQLite) {
    EXPECT_GT(signin_testing::SharedAnswers(*store), sharedBefore) << "no read was answered from a kept row";
  }
  (void)(*shared)->Close();
}

// A kept session row does not outlive the session: once the wall clock
// passes its expiry the next read refuses it, with no write in between.
TEST_F(SigninReadsTest, AKeptSessionRowEndsAtTheSessionsExpiry) {
  if (store->engine() != Engine::kSQLite) GTEST_SKIP() << "rows are kept between statements on SQLite only";
  model::User a = SigninUser("a@x.test");
  const std::string key(64, 'e');
  int64_t second = 0;
  bool kept = false;
  for (int attempt = 0; attempt < 3 && !kept; ++attempt) {
    // Early in a second; the session lives until the next one begins.
    const auto now = base::Now();
    std::this_thread::sleep_until(std::chrono::ceil<std::chrono::seconds>(now) + std::chrono::milliseconds(20));
    second = base::UnixSeconds(base::Now());
    (void)store->DeleteSession(ctx, key);
    ASSERT_TRUE(store->CreateSession(ctx, a.ID, key, base::FromUnixSeconds(second + 1), "", ""));
    ASSERT_TRUE(store->GetSessionAccount(ctx, key));
    const uint64_t before = signin_testing::SharedAnswers(*store);
    ASSERT_TRUE(store->GetSessionAccount(ctx, key));
    kept = signin_testing::SharedAnswers(*store) == before + 1 && base::UnixSeconds(base::Now()) == second;
  }
  ASSERT_TRUE(kept) << "a kept row answers within the second";
  std::this_thread::sleep_until(base::FromUnixSeconds(second + 1) + std::chrono::milliseconds(20));
  auto expired = store->GetSessionAccount(ctx, key);
  ASSERT_FALSE(expired) << "the expired session is still found";
  EXPECT_TRUE(IsNotFound(expired.error())) << expired.error().message();
}

// Holds every round of session reads the store runs at once on its
// leader's thread, after the round's statement: Start begins one read per
// round (each of its own key, on a thread) and waits until all of them hold
// their round; reads that come meanwhile can only queue. Release lets the
// rounds go on; later rounds pass the hook.
class signinHeldRounds {
 public:
  explicit signinHeldRounds(Store& store) : store_(store) { signin_testing::SetAfterStatement(store_, &hook_); }
  ~signinHeldRounds() {
    Release();
    for (auto& t : leaders_) t.join();
    signin_testing::SetAfterStatement(store_, nullptr);
  }

  // Reads keys[i] on round i; false when the rounds were not all held.
  bool Start(const std::vector<std::string>& keys) {
    results_.resize(keys.size());
    for (size_t i = 0; i < keys.size(); ++i)
      leaders_.emplace_back([this, i, key = keys[i]] { results_[i] = store_.GetSessionAccount(base::Background(), key); });
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return held_ >= keys.size(); });
  }
  // Waits until n reads are queued.
  bool WaitQueued(size_t n) {
    for (int i = 0; i < 10000; ++i) {
      if (signin_testing::QueuedSessionReads(store_) >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
  void Release() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  // The held rounds' own answers, once they are joined.
  const std::vector<std::optional<base::Result<SharedSessionAccount>>>& Join() {
    Release();
    for (auto& t : leaders_) t.join();
    leaders_.clear();
    return results_;
  }

 private:
  Store& store_;
  std::mutex mu_;
  std::condition_variable cv_;
  size_t held_ = 0;
  bool open_ = false;
  std::function<void()> hook_ = [this] {
    std::unique_lock lock(mu_);
    if (open_) return;
    ++held_;
    cv_.notify_all();
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return open_; });
  };
  std::vector<std::thread> leaders_;
  std::vector<std::optional<base::Result<SharedSessionAccount>>> results_;
};

// One live session key per round the store runs at once, all of a.
std::vector<std::string> signinRoundKeys(Store& store, const base::Context& ctx, int64_t user, char first) {
  std::vector<std::string> keys;
  for (size_t i = 0; i < signin_testing::SessionRounds(store); ++i) {
    keys.emplace_back(64, static_cast<char>(first + i));
    EXPECT_TRUE(store.CreateSession(ctx, user, keys.back(), base::Now() + base::hours(1), "", ""));
  }
  return keys;
}

// A combined read whose statement fails reports the error to every caller,
// those that queued behind running rounds included, and gives the
// connection back (nothing stays pinned).
TEST_F(SigninReadsTest, AFailedReadReportsItsErrorAndFreesTheConnection) {
  if (store->engine() == Engine::kMySQL) GTEST_SKIP() << "the store combines no sign-in reads on MySQL";
  model::User a = SigninUser("a@x.test");
  const std::vector<std::string> keys = signinRoundKeys(*store, ctx, a.ID, 'a');
  // The statement's joined table is gone on SQLite; on a server (whose
  // database the cases share) a column it reads is renamed until the end
  // of the case.
  struct Renamed {
    const sql::DB* db;
    ~Renamed() {
      if (db == nullptr) return;
      auto back = db->Exec(base::Background(), "ALTER TABLE user_permissions RENAME COLUMN overrides_gone TO overrides_json");
      EXPECT_TRUE(back) << back.error().message();
    }
  } renamed{nullptr};
  if (store->engine() == Engine::kSQLite) {
    Exec("DROP TABLE user_permissions");
  } else {
    Exec("ALTER TABLE user_permissions RENAME COLUMN overrides_json TO overrides_gone");
    renamed.db = &store->db();
  }
  auto failedRead = [](const base::Result<SharedSessionAccount>& got) {
    return !got && !IsNotFound(got.error());
  };
  {
    signinHeldRounds held(*store);
    ASSERT_TRUE(held.Start(keys)) << "the rounds were not all held";
    std::vector<std::optional<base::Result<SharedSessionAccount>>> queued(3);
    std::vector<std::thread> waiters;
    for (size_t i = 0; i < queued.size(); ++i)
      waiters.emplace_back([&, i] { queued[i] = store->GetSessionAccount(ctx, std::string(64, static_cast<char>('q' + i))); });
    ASSERT_TRUE(held.WaitQueued(queued.size()));
    for (const auto& got : held.Join()) EXPECT_TRUE(got && failedRead(*got)) << "a leading read";
    for (auto& w : waiters) w.join();
    for (const auto& got : queued) EXPECT_TRUE(got && failedRead(*got)) << "a queued read";
  }
  std::vector<std::thread> readers;
  std::atomic<int> failed{0};
  for (int t = 0; t < 4; ++t)
    readers.emplace_back([&] {
      for (int i = 0; i < 20; ++i)
        if (failedRead(store->GetSessionAccount(ctx, std::string(64, 'a')))) ++failed;
    });
  for (auto& r : readers) r.join();
  EXPECT_EQ(failed.load(), 80);
  EXPECT_FALSE(store->db().HeldHere());
  EXPECT_EQ(store->db().Stats().in_use, 0);
  EXPECT_TRUE(store->db().Exec(ctx, "SELECT 1"));
}

// A read queued behind running statements follows its own request: when
// the request's context ends, it leaves the queue at once with the
// context's error, while the statements it waited for still run; the
// reads that stay are answered.
TEST_F(SigninReadsTest, AQueuedReadLeavesWhenItsRequestEnds) {
  if (store->engine() == Engine::kMySQL) GTEST_SKIP() << "the store combines no sign-in reads on MySQL";
  model::User a = SigninUser("a@x.test");
  const std::vector<std::string> keys = signinRoundKeys(*store, ctx, a.ID, 'a');
  const std::string stays(64, 's');
  ASSERT_TRUE(store->CreateSession(ctx, a.ID, stays, base::Now() + base::hours(1), "", ""));
  auto cancellable = base::WithCancel(ctx);
  const base::Context request = cancellable.first;
  const base::CancelFunc cancel = cancellable.second;
  std::atomic<bool> left{false};
  std::optional<base::Result<SharedSessionAccount>> late, kept;
  std::chrono::steady_clock::duration took{};
  {
    signinHeldRounds held(*store);
    ASSERT_TRUE(held.Start(keys)) << "the rounds were not all held";
    std::thread reader([&] {
      late = store->GetSessionAccount(request, std::string(64, 'r'));
      left = true;
    });
    ASSERT_TRUE(held.WaitQueued(1));
    std::thread other([&] { kept = store->GetSessionAccount(ctx, stays); });
    ASSERT_TRUE(held.WaitQueued(2));
    // Past the spin: the reader sleeps.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto t0 = std::chrono::steady_clock::now();
    cancel();
    for (int i = 0; i < 5000 && !left; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(signin_testing::QueuedSessionReads(*store), 1u);
    reader.join();
    for (const auto& got : held.Join()) EXPECT_TRUE(got && *got) << "a leading read was not answered";
    other.join();
  }
  ASSERT_TRUE(late.has_value());
  ASSERT_FALSE(*late);
  EXPECT_TRUE(base::Is(late->error(), base::kErrCanceled)) << late->error().message();
  EXPECT_LT(took, std::chrono::seconds(1)) << "left while the statement still ran";
  ASSERT_TRUE(kept && *kept) << "the read that stayed was not answered";
  EXPECT_EQ((**kept)->User.ID, a.ID);
  EXPECT_TRUE(store->GetSessionAccount(ctx, keys.front()));
}

// A read that comes while every round the store runs at once is past its
// statement sees what another connection committed before it came: the
// account disabled, the session ended (a sign-out on another server). The
// rounds' own answers are from before the commit.
TEST_F(SigninReadsTest, AReadQueuedBehindRunningRoundsSeesAnotherConnectionsCommit) {
  if (store->engine() == Engine::kMySQL) GTEST_SKIP() << "the store combines no sign-in reads on MySQL";
  auto shared = OpenSharedStore(ctx);
  ASSERT_TRUE(shared) << shared.error().message();
  struct Case {
    const char* name;
    bool ends_session;  // else the account is disabled
  };
  for (const Case& c : {Case{"account disabled", false}, Case{"session ended", true}}) {
    SCOPED_TRACE(c.name);
    model::User a = SigninUser(c.ends_session ? "ended@x.test" : "disabled@x.test");
    const std::vector<std::string> keys = signinRoundKeys(*store, ctx, a.ID, c.ends_session ? 'k' : 'a');
    std::optional<base::Result<SharedSessionAccount>> late;
    {
      signinHeldRounds held(*store);
      ASSERT_TRUE(held.Start(keys)) << "the rounds were not all held";
      if (c.ends_session) ASSERT_TRUE((*shared)->DeleteSession(ctx, keys.front()));
      else ASSERT_TRUE((*shared)->SetUserEnabled(ctx, a.ID, false));
      std::thread reader([&] { late = store->GetSessionAccount(ctx, keys.front()); });
      ASSERT_TRUE(held.WaitQueued(1));
      for (const auto& got : held.Join()) {
        ASSERT_TRUE(got && *got) << "a leading read was not answered";
        EXPECT_TRUE((**got)->User.Enabled);
      }
      reader.join();
    }
    ASSERT_TRUE(late.has_value());
    if (c.ends_session) {
      ASSERT_FALSE(*late) << "the ended session is still found";
      EXPECT_TRUE(IsNotFound(late->error())) << late->error().message();
    } else {
      ASSERT_TRUE(*late) << late->error().message();
      EXPECT_FALSE((**late)->User.Enabled) << "the account disabled before the read came reads as enabled";
    }
  }
  (void)(*shared)->Close();
}

// Nothing but the engine opens the catalogue's WAL index: a second
// descriptor of "<db>-shm", once closed, would drop every POSIX lock the
// process holds on it (the engine's shared lock included), and another
// process opening the catalogue would then reset the index under this
// one's mapping. After sign-in reads on both roads, concurrent ones and a
// write by another process, the index is open exactly once.
TEST_F(SigninReadsTest, OnlyTheEngineOpensTheWalIndex) {
  if (store->engine() != Engine::kSQLite) GTEST_SKIP() << "a SQLite file catalogue only";
  model::User a = SigninUser("a@x.test");
  ASSERT_TRUE(store->CreateSession(ctx, a.ID, std::string(64, 'a'), base::Now() + base::hours(1), "", ""));
  const std::string file = dir_ + "/instance.sqlite";
  auto shmDescriptors = [&] {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      if (std::filesystem::read_symlink(e.path(), ec) == file + "-shm") ++n;
    }
    return n;
  };
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t)
    readers.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        EXPECT_TRUE(store->GetSessionAccount(ctx, std::string(64, 'a')));
        EXPECT_FALSE(store->GetAPITokenAccount(ctx, std::string(64, 'c')));
      }
    });
  for (auto& r : readers) r.join();
  if (!sql::sqlite::testing::ShellExec(file, "UPDATE users SET display_name='B' WHERE id=" + std::to_string(a.ID)))
    std::cout << "skipped the other process's write: the sqlite3 shell did not run\n";
  auto again = store->GetSessionAccount(ctx, std::string(64, 'a'));
  ASSERT_TRUE(again) << again.error().message();
  ASSERT_TRUE(store->SetUserEnabled(ctx, a.ID, false));
  EXPECT_EQ(shmDescriptors(), 1);
}

TEST_F(SigninReadsTest, TokenAccountIsTheTokenItsOwnerAndTheOwnersTenant) {
  model::User a = SigninUser("a@x.test");
  int64_t shut = SigninTenant("shut", false, false);
  ASSERT_TRUE(store->SetUserProvider(ctx, a.ID, shut, ""));
  model::APIToken t;
  t.UserID = a.ID;
  t.Label = "ci";
  t.TokenHash = std::string(64, 'c');
  t.Scopes = "read,root:docs://team";
  t.Usernames = "ann";
  t.Kind = " user ";
  t.Source = "desktop";
  t.ExpiresAt = base::Now() + base::hours(2);
  ASSERT_TRUE(store->CreateAPIToken(ctx, t));

  auto got = store->GetAPITokenAccount(ctx, t.TokenHash);
  ASSERT_TRUE(got) << got.error().message();
  model::APIToken want = store->GetAPITokenByHash(ctx, t.TokenHash).value();
  EXPECT_EQ((*got)->Token.ID, want.ID);
  EXPECT_EQ((*got)->Token.UserID, a.ID);
  EXPECT_EQ((*got)->Token.Label, "ci");
  EXPECT_EQ((*got)->Token.Scopes, want.Scopes);
  EXPECT_EQ((*got)->Token.Usernames, "ann");
  EXPECT_EQ((*got)->Token.Kind, "user");
  EXPECT_EQ((*got)->Token.Source, "desktop");
  ASSERT_TRUE((*got)->Token.ExpiresAt);
  EXPECT_EQ(base::UnixSeconds(*(*got)->Token.ExpiresAt), base::UnixSeconds(*want.ExpiresAt));
  EXPECT_FALSE((*got)->Token.LastUsedAt);
  expectSameAccount((*got)->User, store->GetUser(ctx, a.ID).value());
  ASSERT_TRUE((*got)->Tenant);
  EXPECT_EQ((*got)->Tenant->ID, shut);
  EXPECT_FALSE((*got)->Tenant->Enabled);
  EXPECT_TRUE((*got)->Overrides.empty());

  // The owner's permission overrides come as GetUserPermissionOverrides
  // reads them.
  ASSERT_TRUE(store->SetUserPermissionOverrides(ctx, a.ID, {{"access.api", "deny"}, {"files.delete", "allow"}},
                                                std::nullopt));
  auto withOverrides = store->GetAPITokenAccount(ctx, t.TokenHash);
  ASSERT_TRUE(withOverrides);
  EXPECT_EQ((*withOverrides)->Overrides, store->GetUserPermissionOverrides(ctx, a.ID).value());
  EXPECT_EQ((*withOverrides)->Overrides.at("access.api"), "deny");

  // Another hash and one that differs only in case find nothing.
  for (const std::string& key : {std::string(64, 'x'), std::string(64, 'C')}) {
    auto none = store->GetAPITokenAccount(ctx, key);
    ASSERT_FALSE(none) << key;
    EXPECT_TRUE(IsNotFound(none.error())) << none.error().message();
  }
}

}  // namespace
}  // namespace tavmo::db::sqlstore
