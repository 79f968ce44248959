#include "content/vaultlock/vaultlock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "catalogue/db/sqlstore/store_fixture.h"
#include "base/strings.h"
#include "lib/crypto/hash.h"

namespace tavmo::vaultlock {
namespace {

constexpr std::string_view kVault = "00112233445566778899aabbccddeeff";
constexpr int64_t kTenant = 7;

// The catalogue store, with a hook that runs once just before the next
// write (another session's write landing between read and write).
class racedStore final : public Store {
 public:
  explicit racedStore(std::shared_ptr<Store> inner) : inner_(std::move(inner)) {}
  base::Result<int64_t> GetVaultIdleMinutes(const base::Context& ctx, int64_t user_id) override {
    return inner_->GetVaultIdleMinutes(ctx, user_id);
  }
  base::Result<std::optional<model::VaultLock>> GetVaultLock(const base::Context& ctx, int64_t tenant,
                                                             std::string_view vault) override {
    return inner_->GetVaultLock(ctx, tenant, vault);
  }
  base::Result<bool> InsertVaultLock(const base::Context& ctx, model::VaultLock& row) override {
    runHook(ctx);
    return inner_->InsertVaultLock(ctx, row);
  }
  base::Status SetVaultIdleMinutes(const base::Context& ctx, int64_t user_id, int64_t minutes) override {
    return inner_->SetVaultIdleMinutes(ctx, user_id, minutes);
  }
  base::Result<bool> UpdateVaultLock(const base::Context& ctx, model::VaultLock& row, int64_t rev) override {
    runHook(ctx);
    if (alwaysLose) return false;
    return inner_->UpdateVaultLock(ctx, row, rev);
  }
  std::function<void(const base::Context&)> beforeWrite;
  bool alwaysLose = false;

 private:
  void runHook(const base::Context& ctx) {
    if (auto f = std::exchange(beforeWrite, nullptr)) f(ctx);
  }
  std::shared_ptr<Store> inner_;
};

class VaultLockTest : public db::sqlstore::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    raced = std::make_shared<racedStore>(CatalogueStore(store));
    svc = std::make_unique<Service>(raced, [this] { return now; });
    svc->OnEnded = [this](const base::Context&, const Ended& e) { ended.push_back(e); };
  }
  void advance(int64_t ms) { now += base::milliseconds(ms); }
  Taken take(int64_t user, std::string name = "Ada", std::string client = "web") {
    auto t = svc->Take(ctx, kTenant, kVault, 3, "safe/v1", user, name, client, "laptop");
    EXPECT_TRUE(t) << t.error().message();
    return t.value_or(Taken{});
  }
  model::VaultLock row() {
    auto r = store->GetVaultLock(ctx, kTenant, kVault);
    EXPECT_TRUE(r && *r);
    return r && *r ? **r : model::VaultLock{};
  }
  static const LostError* lost(const base::Status& st) { return st ? nullptr : base::As<LostError>(st.error()); }
  template <class T>
  static const LostError* lost(const base::Result<T>& r) {
    return r ? nullptr : base::As<LostError>(r.error());
  }

  base::Time now = base::FromUnixMillis(1'800'000'000'000);
  std::shared_ptr<racedStore> raced;
  std::unique_ptr<Service> svc;
  std::vector<Ended> ended;
};

TEST_F(VaultLockTest, ATakenLockIsAHashedLeaseThatOthersAndTheSameSessionAreRefused) {
  Taken t = take(1);
  ASSERT_EQ(t.Token.size(), 43u);
  EXPECT_EQ(t.LeaseSeconds, 60);
  EXPECT_EQ(t.IdleSeconds, 180);
  EXPECT_EQ(t.ExpiresAt, now + base::seconds(60));
  EXPECT_EQ(t.IdleUntil, now + base::minutes(3));
  // Only the hash of the token's bytes is kept.
  model::VaultLock r = row();
  EXPECT_EQ(r.TokenHash, crypto::Sha256Hex(*base::Base64RawURLDecode(t.Token)));
  EXPECT_EQ(r.TokenHash, *HashToken(t.Token));
  EXPECT_EQ(r.Rev, 1);
  EXPECT_EQ(r.HolderName, "Ada");
  EXPECT_EQ(r.StorageID, 3);
  EXPECT_EQ(r.Path, "safe/v1");

  advance(20'000);
  for (int64_t user : {2, 1}) {
    auto again = svc->Take(ctx, kTenant, kVault, 3, "safe/v1", user, "Bob", "cli", "");
    ASSERT_FALSE(again);
    EXPECT_TRUE(base::Is(again.error(), ErrLocked));
    const auto* le = base::As<LockedError>(again.error());
    ASSERT_NE(le, nullptr);
    EXPECT_EQ(le->Holder.Name, "Ada");
    EXPECT_EQ(le->RetryAfter, base::seconds(40));
    EXPECT_EQ(again.error().message(), "the vault is being written by Ada (web) since " + base::FormatRFC3339(le->Since));
  }
  // A moment before the end the hint is still a whole second.
  advance(39'990);
  auto late = svc->Take(ctx, kTenant, kVault, 3, "safe/v1", 2, "Bob", "cli", "");
  ASSERT_FALSE(late);
  EXPECT_EQ(base::As<LockedError>(late.error())->RetryAfter, base::seconds(1));

  // The lock's state knows its own token from another.
  auto st = svc->State(ctx, kTenant, kVault);
  ASSERT_TRUE(st && *st);
  EXPECT_TRUE((*st)->HeldBy(t.Token));
  EXPECT_FALSE((*st)->HeldBy(std::string(43, 'A')));
  EXPECT_FALSE((*st)->HeldBy("not a token"));
}

TEST_F(VaultLockTest, ALapsedLockEndsAsExpiredOrIdleByWhichDeadlineCameFirst) {
  struct {
    const char* what;
    int64_t idle_minutes;
    std::vector<std::pair<int64_t, bool>> renewals;  // (ms after the last step, active)
    int64_t silence;                                 // ms after the last renewal
    const char* reason;
  } cases[] = {
      // Renewed every 30 s without writing: the idle deadline comes first.
      {"renewed idle", 3, {{30'000, false}, {30'000, false}, {30'000, false}, {30'000, false}, {30'000, false}}, 30'000,
       "idle"},
      // Not renewed: the lease ends before the idle time.
      {"stopped renewing", 3, {{30'000, true}}, 60'000, "expired"},
      // An active renewal with a 1-minute idle time, then silence: both
      // deadlines fall on one millisecond.
      {"tie", 1, {{10'000, true}}, 60'000, "idle"},
  };
  int64_t user = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ++user;
    ASSERT_TRUE(store->SetVaultIdleMinutes(ctx, user, c.idle_minutes));
    // Each case on its own vault.
    std::string vault = fmt::format("{:032x}", user);
    auto t = svc->Take(ctx, kTenant, vault, 3, "v", user, "U", "cli", "");
    ASSERT_TRUE(t) << t.error().message();
    for (auto [after, active] : c.renewals) {
      advance(after);
      ASSERT_TRUE(svc->Renew(ctx, kTenant, vault, t->Token, active));
    }
    advance(c.silence);
    ended.clear();
    auto r = svc->Renew(ctx, kTenant, vault, t->Token, true);
    ASSERT_NE(lost(r), nullptr);
    EXPECT_EQ(lost(r)->Reason, c.reason);
    EXPECT_EQ(lost(r)->Holder, std::nullopt);
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].Reason, c.reason);
    EXPECT_EQ(ended[0].Vault, vault);
    // The end is the deadline that passed, not when it was noticed.
    EXPECT_LE(ended[0].At, now);
    // The next taker gets it, and the old session still hears why.
    auto next = svc->Take(ctx, kTenant, vault, 3, "v", 99, "Other", "web", "");
    ASSERT_TRUE(next) << next.error().message();
    auto again = svc->Renew(ctx, kTenant, vault, t->Token, true);
    ASSERT_NE(lost(again), nullptr);
    EXPECT_EQ(lost(again)->Reason, "taken");
    EXPECT_EQ(lost(again)->Holder->Name, "Other");
  }
}

TEST_F(VaultLockTest, AnIndexWriteKeepsAnEndedLockFromBeingTakenUntilItEnds) {
  Taken mine = take(2, "Bea");
  advance(5'000);
  ASSERT_TRUE(svc->BeginIndex(ctx, kTenant, kVault, mine.Token));
  auto twice = svc->BeginIndex(ctx, kTenant, kVault, mine.Token);
  ASSERT_FALSE(twice);
  EXPECT_TRUE(base::Is(twice.error(), ErrIndexRunning));
  // Broken during the upload: nobody holds it, but the window blocks a take.
  auto br = svc->Break(ctx, kTenant, kVault, 5, "Admin", "web", "");
  ASSERT_TRUE(br && *br);
  EXPECT_EQ((*br)->Reason, "broken");
  EXPECT_EQ((*br)->By->Name, "Admin");
  EXPECT_EQ((*br)->Holder.Name, "Bea");
  advance(10'000);
  auto blocked = svc->Take(ctx, kTenant, kVault, 3, "safe/v1", 3, "Cem", "desktop", "");
  ASSERT_FALSE(blocked);
  const auto* le = base::As<LockedError>(blocked.error());
  ASSERT_NE(le, nullptr);
  EXPECT_EQ(le->Holder.Name, "Bea");
  EXPECT_EQ(le->RetryAfter, base::seconds(50));
  // State reports the last holder until the window's end.
  auto st = svc->State(ctx, kTenant, kVault);
  ASSERT_TRUE(st && *st);
  EXPECT_EQ((*st)->ExpiresAt, now + base::seconds(50));
  EXPECT_TRUE((*st)->HeldBy(mine.Token));

  // The broken session's EndIndex still clears the window and records the
  // generation, and renews nothing.
  model::VaultLock before = row();
  ASSERT_TRUE(svc->EndIndex(ctx, kTenant, kVault, mine.Token, 9, true));
  model::VaultLock after = row();
  EXPECT_EQ(after.IndexStartedMs, 0);
  EXPECT_EQ(after.FirstGen, 9);
  EXPECT_EQ(after.LastGen, 9);
  EXPECT_EQ(after.LeaseMs, before.LeaseMs);
  EXPECT_TRUE(after.TokenHash.empty());
  auto renew = svc->Renew(ctx, kTenant, kVault, mine.Token, true);
  ASSERT_NE(lost(renew), nullptr);
  EXPECT_EQ(lost(renew)->Reason, "broken");
  EXPECT_EQ(lost(renew)->Holder->Name, "Admin");
  EXPECT_TRUE(svc->Take(ctx, kTenant, kVault, 3, "safe/v1", 3, "Cem", "desktop", ""));
}

TEST_F(VaultLockTest, AWindowLeftOpenBlocksTakersForItsMinuteOnly) {
  Taken t = take(1);
  advance(30'000);
  ASSERT_TRUE(svc->BeginIndex(ctx, kTenant, kVault, t.Token));
  ASSERT_TRUE(svc->Release(ctx, kTenant, kVault, t.Token, ""));
  // The uploader never says it finished.
  advance(59'999);
  auto refused = svc->Take(ctx, kTenant, kVault, 3, "safe/v1", 2, "Bob", "cli", "");
  ASSERT_FALSE(refused);
  EXPECT_EQ(base::As<LockedError>(refused.error())->RetryAfter, base::seconds(1));
  advance(1);
  ASSERT_TRUE(svc->Take(ctx, kTenant, kVault, 3, "safe/v1", 2, "Bob", "cli", ""));
  EXPECT_EQ(row().IndexStartedMs, 0);
}

TEST_F(VaultLockTest, ReleasesAndBreaksTellTheOldSessionHowItsLockEnded) {
  Taken t = take(1);
  ASSERT_TRUE(svc->Release(ctx, kTenant, kVault, t.Token, "locked_idle"));
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].Reason, "locked_idle");
  auto r = svc->Renew(ctx, kTenant, kVault, t.Token, true);
  ASSERT_NE(lost(r), nullptr);
  EXPECT_EQ(lost(r)->Reason, "released");
  EXPECT_EQ(r.error().message(), "the vault's write lock was lost: released");
  EXPECT_TRUE(base::Is(r.error(), ErrLost));

  Taken u = take(2, "Bea");
  ASSERT_TRUE(svc->Release(ctx, kTenant, kVault, t.Token, ""));  // not the holder's: nothing changes
  EXPECT_EQ(row().TokenHash, *HashToken(u.Token));
  ASSERT_TRUE(svc->Release(ctx, kTenant, kVault, u.Token, "bye"));
  EXPECT_EQ(ended.back().Reason, "released");
  EXPECT_EQ(lost(svc->BeginIndex(ctx, kTenant, kVault, u.Token))->Reason, "released");

  // Breaking nothing is no error.
  auto none = svc->Break(ctx, kTenant, kVault, 5, "Admin", "web", "");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  // A lapsed lock is closed by a break as lapsed, and nothing is answered.
  Taken w = take(3, "Cem");
  advance(61'000);
  size_t before = ended.size();
  auto lapsed = svc->Break(ctx, kTenant, kVault, 5, "Admin", "web", "");
  ASSERT_TRUE(lapsed);
  EXPECT_FALSE(*lapsed);
  ASSERT_EQ(ended.size(), before + 1);
  EXPECT_EQ(ended.back().Reason, "expired");
  EXPECT_EQ(lost(svc->Renew(ctx, kTenant, kVault, w.Token, true))->Reason, "expired");
}

TEST_F(VaultLockTest, TokensThatAreNotThirtyTwoBytesOfBase64URLHoldNothing) {
  Taken t = take(1);
  std::string padded = t.Token + "=";
  std::string flipped = t.Token;
  flipped.front() = flipped.front() == 'A' ? 'B' : 'A';
  // 43 characters carry 258 bits: the last one's two low bits are unused,
  // and a text that sets them is another spelling of the same bytes.
  constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string otherBits = t.Token;
  otherBits.back() = kAlphabet[kAlphabet.find(otherBits.back()) + 1];
  for (const std::string& bad : {std::string(), std::string("short"), padded, std::string(43, '*'), otherBits}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(HashToken(bad));
    EXPECT_EQ(lost(svc->Renew(ctx, kTenant, kVault, bad, true))->Reason, "expired");
    EXPECT_EQ(lost(svc->BeginIndex(ctx, kTenant, kVault, bad))->Reason, "expired");
    EXPECT_TRUE(svc->Release(ctx, kTenant, kVault, bad, ""));
    EXPECT_TRUE(svc->EndIndex(ctx, kTenant, kVault, bad, 1, true));
  }
  // A well-formed token of no session hears that the lock is someone's.
  ASSERT_TRUE(HashToken(flipped));
  auto stranger = svc->Renew(ctx, kTenant, kVault, flipped, true);
  ASSERT_NE(lost(stranger), nullptr);
  EXPECT_EQ(lost(stranger)->Reason, "taken");
  EXPECT_EQ(lost(stranger)->Holder->Name, "Ada");
  EXPECT_EQ(row().Rev, 1);
  EXPECT_TRUE(svc->Renew(ctx, kTenant, kVault, t.Token, true));
}

TEST_F(VaultLockTest, StateClosesALapsedLockUnlessAnIndexWriteRuns) {
  EXPECT_FALSE(*svc->State(ctx, kTenant, kVault));
  Taken t = take(1);
  advance(60'000);
  auto st = svc->State(ctx, kTenant, kVault);
  ASSERT_TRUE(st);
  EXPECT_FALSE(*st);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].Reason, "expired");
  EXPECT_TRUE(row().TokenHash.empty());
  EXPECT_EQ(row().EndedTokenHash, *HashToken(t.Token));
  // A second look records nothing more.
  ASSERT_TRUE(svc->State(ctx, kTenant, kVault));
  EXPECT_EQ(ended.size(), 1u);
}

TEST_F(VaultLockTest, IdlePreferencesOutsideOneToTenAreThreeMinutes) {
  struct {
    int64_t stored;
    int used;
  } cases[] = {{0, 3}, {1, 1}, {5, 5}, {10, 10}, {11, 3}, {-2, 3}};
  int64_t user = 40;
  for (const auto& c : cases) {
    ++user;
    if (c.stored != 0) {
      ASSERT_TRUE(store->SetVaultIdleMinutes(ctx, user, c.stored));
    }
    auto m = svc->IdleMinutes(ctx, user);
    ASSERT_TRUE(m);
    EXPECT_EQ(*m, c.used) << c.stored;
  }
}

TEST_F(VaultLockTest, OfTwoTakesRacingForOneVaultExactlyOneWins) {
  // A second session's insert lands between this one's read and insert:
  // the attempt reads again and is refused.
  raced->beforeWrite = [this](const base::Context& c) {
    Service other(CatalogueStore(store), [this] { return now; });
    ASSERT_TRUE(other.Take(c, kTenant, kVault, 3, "safe/v1", 2, "Bob", "cli", ""));
  };
  auto mine = svc->Take(ctx, kTenant, kVault, 3, "safe/v1", 1, "Ada", "web", "");
  ASSERT_FALSE(mine);
  EXPECT_EQ(base::As<LockedError>(mine.error())->Holder.Name, "Bob");

  // Threads on the catalogue itself.
  std::string vault(32, 'e');
  std::atomic<int> won{0}, locked{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&, i] {
      Service s(CatalogueStore(store));
      auto t = s.Take(base::Background(), kTenant, vault, 3, "v", 100 + i, "T", "cli", "");
      if (t) {
        ++won;
      } else if (base::Is(t.error(), ErrLocked) || base::Is(t.error(), ErrBusy)) {
        ++locked;
      } else {
        ADD_FAILURE() << t.error().message();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(won.load(), 1);
  EXPECT_EQ(locked.load(), 5);
}

TEST_F(VaultLockTest, EightLostRacesAreBusyAndStoreErrorsStopAtOnce) {
  take(1);
  advance(61'000);
  raced->alwaysLose = true;
  auto busy = svc->Take(ctx, kTenant, kVault, 3, "safe/v1", 2, "Bob", "cli", "");
  ASSERT_FALSE(busy);
  EXPECT_TRUE(base::Is(busy.error(), ErrBusy));
  EXPECT_TRUE(ended.empty());  // nothing was written, nothing reported

  Service broken(CatalogueStore(store), nullptr, [](size_t) -> base::Result<std::string> {
    return base::Fail("entropy gone");
  });
  auto noToken = broken.Take(ctx, kTenant, "ab", 3, "v", 1, "A", "web", "");
  ASSERT_FALSE(noToken);
  EXPECT_EQ(noToken.error().message(), "vault lock token: entropy gone");
}

}  // namespace
}  // namespace tavmo::vaultlock
