#include "signin/loginguard/loginguard.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "catalogue/db/not_found.h"
#include "catalogue/db/sqlstore/store_fixture.h"

namespace tavmo::loginguard {
namespace {

using std::chrono::seconds;

// A catalogue in memory whose writes can be made to fail.
class guardMemStore final : public Store {
 public:
  std::map<std::string, std::string> settings;
  std::map<std::pair<std::string, std::string>, model::LoginThrottle> rows;
  std::vector<model::AuditEntry> audits;
  bool failWrites = false;
  bool failReads = false;
  // Called after a swap landed, before its caller goes on.
  std::function<void(const model::LoginThrottle&)> afterSwap;
  std::mutex rowsMu;

  base::Result<std::string> GetSetting(const base::Context&, std::string_view key) override {
    if (failReads) return base::Fail(base::Error("db down"));
    auto it = settings.find(std::string(key));
    if (it == settings.end()) return base::Fail(db::ErrNotFound);
    return it->second;
  }
  base::Status UpsertSetting(const base::Context&, std::string_view key, std::string_view value) override {
    settings[std::string(key)] = std::string(value);
    return base::Ok();
  }
  base::Status SaveLoginThrottle(const base::Context&, const model::LoginThrottle& t) override {
    if (failWrites) return base::Fail(base::Error("db down"));
    rows[{t.Scope, t.Subject}] = t;
    return base::Ok();
  }
  base::Result<std::optional<model::LoginThrottle>> GetLoginThrottle(const base::Context&, std::string_view scope,
                                                                     std::string_view subject) override {
    if (failReads) return base::Fail(base::Error("db down"));
    std::lock_guard lock(rowsMu);
    auto it = rows.find({std::string(scope), std::string(subject)});
    if (it == rows.end()) return std::optional<model::LoginThrottle>();
    return std::optional<model::LoginThrottle>(it->second);
  }
  base::Result<bool> SwapLoginThrottle(const base::Context& ctx, const std::optional<model::LoginThrottle>& seen,
                                       const model::LoginThrottle& next) override {
    auto swapped = swap(ctx, seen, next);
    if (swapped && *swapped && afterSwap) afterSwap(next);
    return swapped;
  }
  base::Result<bool> swap(const base::Context&, const std::optional<model::LoginThrottle>& seen,
                          const model::LoginThrottle& next) {
    if (failWrites) return base::Fail(base::Error("db down"));
    std::lock_guard lock(rowsMu);
    auto it = rows.find({next.Scope, next.Subject});
    if (!seen) {
      if (it != rows.end()) return false;
      rows[{next.Scope, next.Subject}] = next;
      return true;
    }
    if (it == rows.end() || it->second.Fails != seen->Fails || it->second.LockLevel != seen->LockLevel ||
        it->second.WindowStart != seen->WindowStart || it->second.LockedUntil != seen->LockedUntil)
      return false;
    it->second = next;
    return true;
  }
  base::Result<bool> DeleteLoginThrottle(const base::Context&, std::string_view scope,
                                         std::string_view subject) override {
    if (failWrites) return base::Fail(base::Error("db down"));
    return rows.erase({std::string(scope), std::string(subject)}) > 0;
  }
  base::Result<std::vector<model::LoginThrottle>> ListLoginThrottles(const base::Context&, std::string_view scope,
                                                                     std::optional<base::Time> after,
                                                                     int64_t) override {
    if (failReads) return base::Fail(base::Error("db down"));
    std::vector<model::LoginThrottle> out;
    for (const auto& [k, r] : rows)
      if ((scope.empty() || r.Scope == scope) && (!after || (r.LockedUntil && *r.LockedUntil > *after)))
        out.push_back(r);
    return out;
  }
  base::Result<std::vector<model::LoginThrottle>> LoadLoginThrottles(const base::Context&, base::Time,
                                                                     int64_t) override {
    if (failReads) return base::Fail(base::Error("db down"));
    std::vector<model::LoginThrottle> out;
    for (const auto& [k, r] : rows) out.push_back(r);
    return out;
  }
  base::Result<int64_t> PruneLoginThrottles(const base::Context&, base::Time before) override {
    return static_cast<int64_t>(std::erase_if(rows, [&](const auto& kv) {
      const auto& r = kv.second;
      return r.LastFailAt < before && (!r.LockedUntil || *r.LockedUntil < before);
    }));
  }
  base::Status InsertAuditEntry(const base::Context&, const model::AuditEntry& e) override {
    audits.push_back(e);
    return base::Ok();
  }
  model::LoginThrottle row(const std::string& scope, const std::string& subject) {
    auto it = rows.find({scope, subject});
    return it == rows.end() ? model::LoginThrottle{} : it->second;
  }
  model::LoginThrottle& rowRef(const std::string& scope, const std::string& subject) { return rows[{scope, subject}]; }
  std::vector<std::string> actions() const {
    std::vector<std::string> out;
    for (const auto& a : audits) out.push_back(a.Action);
    return out;
  }
};

class GuardTest : public ::testing::Test {
 protected:
  base::Context ctx = base::Background();
  base::Time clock = base::FromUnixSeconds(1'800'000'000);
  std::shared_ptr<guardMemStore> mem = std::make_shared<guardMemStore>();

  std::unique_ptr<Guard> newGuard(bool with_store = true) {
    auto g = std::make_unique<Guard>();
    if (with_store) g->Store = mem;
    g->Now = [this] { return clock; };
    return g;
  }
  static Attempt at(std::string id, std::string ip = "192.0.2.7") { return {std::move(id), "", std::move(ip), "web"}; }
};

TEST(LoginGuardSubject, CanonicalForms) {
  struct {
    std::string realm, id, want;
  } cases[] = {
      {"Sales", "  CORP\\Clerk  ", "sales/clerk"},
      {"", "Team/Ops", "team/ops"},
      {"", "a@b/c", "a@b/c"},
      {"", "dom\\x/y", "x/y"},
      {"", "Alice@Example.COM", "alice@example.com"},
      {"", "", "(empty)"},
      {"", "\x01\x02", "(empty)"},
      {"", "ab\x7f" "c", "abc"},
      {"", "CORP\\", "corp\\"},
  };
  for (const auto& c : cases) EXPECT_EQ(SubjectIn(c.realm, c.id), c.want) << c.id;
  std::string long_id(200, 'x');
  std::string s = Subject(long_id);
  ASSERT_EQ(s.size(), 153u + 1 + 16);
  EXPECT_EQ(s.substr(0, 154), std::string(153, 'x') + "~");
  EXPECT_EQ(Subject(std::string(170, 'y')), std::string(170, 'y'));
  // Code points, not bytes, are counted.
  std::string wide;
  for (int i = 0; i < 170; ++i) wide += "\xc3\xa9";
  EXPECT_EQ(Subject(wide), wide);
}

TEST(LoginGuardSubject, AddressSubjects) {
  EXPECT_EQ(IPSubject(""), "(unknown)");
  EXPECT_EQ(IPSubject(" 198.51.100.4 "), "198.51.100.4");
  EXPECT_EQ(IPSubject("2001:db8:1:2:aaaa::1"), "2001:db8:1:2::/64");
  EXPECT_EQ(IPSubject("2001:db8:1:2:ffff::9"), IPSubject("2001:db8:1:2::1"));
  EXPECT_EQ(IPSubject("not-an-ip"), "not-an-ip");
}

TEST_F(GuardTest, AccountLocksAtFifthFailureWithEscalatingLocks) {
  auto g = newGuard();
  for (int64_t want : {4, 3, 2, 1}) {
    EXPECT_FALSE(g->Check(ctx, at("alice")).Blocked);
    auto o = g->Failed(ctx, at("alice"), "invalid_credentials");
    EXPECT_FALSE(o.Locked);
    EXPECT_EQ(o.Scope, "account");
    EXPECT_EQ(o.Remaining, want);
    EXPECT_EQ(o.Limit, 5);
  }
  auto o = g->Failed(ctx, at("ALICE"), "invalid_credentials");
  ASSERT_TRUE(o.Locked);
  EXPECT_EQ(o.Scope, "account");
  EXPECT_EQ(o.RetryAfter, seconds(60));
  EXPECT_EQ(o.Message("en"), "Too many failed attempts: this account is locked. Try again in 1 minute.");
  auto v = g->Check(ctx, at(" Alice "));
  EXPECT_TRUE(v.Blocked);
  EXPECT_EQ(v.Scope, "account");

  // Each further lock doubles up to the maximum.
  std::vector<int64_t> lengths;
  for (int round = 0; round < 5; ++round) {
    clock += seconds(1000);
    Outcome last;
    for (int i = 0; i < 5; ++i) last = g->Failed(ctx, at("alice", "10.0.0." + std::to_string(round)), "x");
    ASSERT_TRUE(last.Locked);
    lengths.push_back(std::chrono::duration_cast<seconds>(last.RetryAfter).count());
  }
  EXPECT_EQ(lengths, (std::vector<int64_t>{120, 240, 480, 900, 900}));
  // A quiet time longer than window plus maximum lock resets the level.
  clock += seconds(900 + 1501);
  Outcome last;
  for (int i = 0; i < 5; ++i) last = g->Failed(ctx, at("alice", "10.0.9.9"), "x");
  EXPECT_EQ(last.RetryAfter, seconds(60));

  std::vector<std::string> acts = mem->actions();
  EXPECT_EQ(std::count(acts.begin(), acts.end(), "login.locked"), 7);
  EXPECT_GE(std::count(acts.begin(), acts.end(), "login.unlocked"), 6);
}

TEST_F(GuardTest, AddressLocksAcrossAccountsAndIPv6CountsPerNetwork) {
  auto g = newGuard();
  Outcome o;
  for (int i = 0; i < 10; ++i) o = g->Failed(ctx, at("user" + std::to_string(i)), "invalid_credentials");
  ASSERT_TRUE(o.Locked);
  EXPECT_EQ(o.Scope, "ip");
  EXPECT_EQ(o.Limit, 10);
  auto v = g->Check(ctx, at("someone-else"));
  EXPECT_TRUE(v.Blocked);
  EXPECT_EQ(v.Scope, "ip");

  // Ten addresses of one /64 are one client.
  for (int i = 0; i < 9; ++i) {
    o = g->Failed(ctx, at("v6user" + std::to_string(i), "2001:db8:5:6::" + std::to_string(i + 1)), "x");
    EXPECT_FALSE(o.Locked);
  }
  EXPECT_EQ(o.Scope, "ip");
  EXPECT_EQ(o.Remaining, 1);
  o = g->Failed(ctx, at("v6user9", "2001:db8:5:6:ffff::1"), "x");
  EXPECT_TRUE(o.Locked);
  EXPECT_FALSE(g->Check(ctx, at("x", "2001:db8:5:7::1")).Blocked);
}

TEST_F(GuardTest, CheckReportsTheLongerLockAndPrefersAddressOnTies) {
  auto g = newGuard();
  // Both reach their limits on the same failure: equal lengths, ip wins.
  mem->settings["login.ip_max_fails"] = "5";
  ASSERT_TRUE(g->Load(ctx));
  Outcome o;
  for (int i = 0; i < 5; ++i) o = g->Failed(ctx, at("bob"), "x");
  EXPECT_EQ(o.Scope, "account") << "the outcome names the address only when its lock is longer";
  EXPECT_EQ(g->Check(ctx, at("bob")).Scope, "ip");
  // Unlock the address: the account lock alone remains.
  ASSERT_TRUE(g->Unlock(ctx, "ip", "192.0.2.7").value_or(false));
  EXPECT_EQ(g->Check(ctx, at("bob")).Scope, "account");
  EXPECT_FALSE(mem->rows.contains({"ip", "192.0.2.7"}));
}

TEST_F(GuardTest, SuccessClearsTheAccountOnlyAndWindowRestarts) {
  auto g = newGuard();
  for (int i = 0; i < 3; ++i) g->Failed(ctx, at("carol"), "x");
  g->Succeeded(ctx, at("carol"));
  EXPECT_FALSE(mem->rows.contains({"account", "carol"}));
  ASSERT_TRUE(mem->rows.contains({"ip", "192.0.2.7"}));
  EXPECT_EQ(mem->row("ip", "192.0.2.7").Fails, 3);
  auto o = g->Failed(ctx, at("carol"), "x");
  EXPECT_EQ(o.Remaining, 4);
  // A failure more than the window after its start counts from one again.
  clock += seconds(601);
  o = g->Failed(ctx, at("carol"), "x");
  EXPECT_EQ(o.Remaining, 4);
  EXPECT_EQ(mem->row("ip", "192.0.2.7").Fails, 1);
}

TEST_F(GuardTest, AllowlistAndDisabled) {
  mem->settings["login.ip_allowlist"] = "10.1.0.0/16; 192.0.2.7";
  auto g = newGuard();
  for (int i = 0; i < 5; ++i) g->Failed(ctx, at("dave", "198.51.100.1"), "x");
  ASSERT_TRUE(g->Check(ctx, at("dave", "198.51.100.1")).Blocked);
  auto o = g->Failed(ctx, at("dave"), "x");
  EXPECT_TRUE(o.Unlimited);
  EXPECT_TRUE(g->Check(ctx, at("dave")).Allowlisted);
  mem->audits.clear();
  g->Succeeded(ctx, at("dave"));
  ASSERT_EQ(mem->actions(), std::vector<std::string>{"login.allowlist_pass"});
  EXPECT_NE(mem->audits[0].Metadata.text.find("\"lock_scope\":\"account\""), std::string::npos);
  EXPECT_TRUE(g->Check(ctx, at("dave", "198.51.100.1")).Blocked) << "an allow-listed success clears nothing";

  mem->settings["login.throttle_enabled"] = "false";
  g->Invalidate();
  mem->audits.clear();
  EXPECT_TRUE(g->Check(ctx, at("dave", "198.51.100.1")).Disabled);
  o = g->Failed(ctx, at("dave", "198.51.100.1"), "x");
  EXPECT_TRUE(o.Unlimited);
  EXPECT_EQ(o.Message("en"), "Wrong credentials.");
  EXPECT_TRUE(mem->audits.empty());
}

TEST_F(GuardTest, AttemptsInFlightCountAgainstTheLimit) {
  auto g = newGuard(false);
  g->InflightWait = std::chrono::milliseconds(200);
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(g->Check(ctx, at("eve")).Blocked) << i;
  auto v = g->Check(ctx, at("eve"));
  EXPECT_TRUE(v.Blocked) << "a sixth parallel guess must wait for the five in flight, and none reported";
  EXPECT_EQ(v.Scope, "account");
  // Reports give the places back.
  g->Succeeded(ctx, at("eve"));
  EXPECT_FALSE(g->Check(ctx, at("eve")).Blocked);
  g->Release(at("eve"));
  // Abandoned places expire.
  clock += seconds(31);
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(g->Check(ctx, at("eve")).Blocked);
}

// Many attempts at once: those past the limit wait for the ones being
// verified. Correct passwords all get in; wrong ones are judged no more
// than the limit, and the rest are refused once the failures lock.
TEST_F(GuardTest, AttemptsPastTheLimitWaitForThoseInFlight) {
  for (bool correct : {true, false}) {
    SCOPED_TRACE(correct ? "correct passwords" : "wrong passwords");
    auto g = newGuard(false);
    std::atomic<int> admitted{0}, refused{0}, judging{0}, most{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 20; ++i) {
      threads.emplace_back([&] {
        if (g->Check(ctx, at("eve")).Blocked) {
          ++refused;
          return;
        }
        ++admitted;
        int now = ++judging;
        for (int m = most.load(); now > m && !most.compare_exchange_weak(m, now);) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the password's verification
        --judging;
        if (correct) g->Succeeded(ctx, at("eve"));
        else (void)g->Failed(ctx, at("eve"), "bad password");
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_LE(most.load(), 5);
    if (correct) {
      EXPECT_EQ(admitted.load(), 20);
      EXPECT_EQ(refused.load(), 0);
    } else {
      EXPECT_EQ(admitted.load(), 5) << "no more guesses judged than the limit";
      EXPECT_EQ(refused.load(), 15);
    }
  }
}

// Two failures of one account reported at once: the first lands in the
// catalogue, then stalls before taking its row into memory while the
// second could land too. Memory must end at the later count, or one more
// guess than the limit would be judged.
TEST_F(GuardTest, FailuresReportedAtOnceLandInMemoryInTheirOrder) {
  auto g = newGuard();
  g->InflightWait = std::chrono::milliseconds(200);
  std::atomic<int> swaps{0};
  std::mutex m;
  std::condition_variable second;
  mem->afterSwap = [&](const model::LoginThrottle& row) {
    if (row.Scope != "account") return;
    std::unique_lock lock(m);
    if (++swaps == 1) second.wait_for(lock, std::chrono::milliseconds(300), [&] { return swaps.load() > 1; });
    else second.notify_all();
  };
  ASSERT_FALSE(g->Check(ctx, at("eve", "192.0.2.1")).Blocked);
  ASSERT_FALSE(g->Check(ctx, at("eve", "192.0.2.2")).Blocked);
  std::thread first([&] { (void)g->Failed(ctx, at("eve", "192.0.2.1"), "bad password"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  (void)g->Failed(ctx, at("eve", "192.0.2.2"), "bad password");
  first.join();
  mem->afterSwap = nullptr;
  EXPECT_EQ(mem->row("account", "eve").Fails, 2);
  // Two failures and three in flight reach the limit of five; memory
  // answers alone here (a catalogue read would mend it for a new attempt,
  // not for those already waiting).
  mem->failReads = true;
  int admitted = 0;
  for (int i = 0; i < 4; ++i) admitted += g->Check(ctx, at("eve", "192.0.2." + std::to_string(10 + i))).Blocked ? 0 : 1;
  EXPECT_EQ(admitted, 3);
}

TEST_F(GuardTest, ConfigFromSettings) {
  struct {
    std::map<std::string, std::string> rows;
    int64_t account;
    base::Duration lockMax;
    bool allow;
  } cases[] = {
      {{{"login.account_max_fails", "0"}}, 1, seconds(900), false},
      {{{"login.account_max_fails", "5000"}}, 1000, seconds(900), false},
      {{{"login.account_max_fails", "many"}}, 5, seconds(900), false},
      {{{"login.lock_max_seconds", "30"}, {"login.lock_base_seconds", "60"}}, 5, seconds(60), false},
      {{{"login.ip_allowlist", "10.0.0.0/8, 192.0.2.1; 2001:db8::/32"}}, 5, seconds(900), true},
      {{{"login.ip_allowlist", "10.0.0.0/8 nonsense"}}, 5, seconds(900), false},
  };
  for (const auto& c : cases) {
    mem->settings = c.rows;
    Config cfg = LoadConfig(ctx, mem.get());
    EXPECT_EQ(cfg.AccountMax, c.account);
    EXPECT_EQ(cfg.LockMax, c.lockMax);
    EXPECT_EQ(cfg.Allow != nullptr && !cfg.Allow->prefixes().empty(), c.allow);
  }
  auto three = ParseAllowlist("10.0.0.0/8, 192.0.2.1; 2001:db8::/32");
  ASSERT_TRUE(three);
  EXPECT_EQ((*three)->prefixes().size(), 3u);
  EXPECT_FALSE(ParseAllowlist("auto"));

  auto g = newGuard();
  auto st = g->SaveSetting(ctx, "login.colour", "red");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "loginguard: \"login.colour\" is not a sign-in security setting");
  ASSERT_TRUE(g->SaveSetting(ctx, "login.account_max_fails", "2"));
  EXPECT_EQ(g->GetConfig(ctx).AccountMax, 2);
  EXPECT_EQ(mem->settings["login.account_max_fails"], "2");
}

TEST_F(GuardTest, TrustedProxiesFromSettings) {
  EXPECT_TRUE(SameProxyList("10.0.0.1, 192.168.0.0/16", "192.168.0.0/16\n10.0.0.1"));
  EXPECT_TRUE(SameProxyList("Loopback;PRIVATE", "private loopback"));
  EXPECT_FALSE(SameProxyList("10.0.0.1", "10.0.0.2"));

  auto g = newGuard();
  auto src = g->TrustedProxySource("10.9.9.9");
  auto conf = src();
  ASSERT_TRUE(conf);
  EXPECT_TRUE(conf->ContainsString("10.9.9.9"));
  mem->settings["login.trusted_proxies"] = "none";
  g->Invalidate();
  auto none = src();
  EXPECT_FALSE(none && none->ContainsString("10.9.9.9")) << "a stored none trusts no peer";

  // Seeding writes only when nothing is stored, and reports drift.
  guardMemStore s;
  EXPECT_EQ(SeedTrustedProxies(ctx, &s, " 10.0.0.1 ").value_or(true), false);
  EXPECT_EQ(s.settings["login.trusted_proxies"], "10.0.0.1");
  EXPECT_EQ(SeedTrustedProxies(ctx, &s, "10.0.0.2").value_or(false), true);
  EXPECT_EQ(s.settings["login.trusted_proxies"], "10.0.0.1");
  EXPECT_TRUE(ReseedTrustedProxies(ctx, &s, "10.0.0.2").value_or(false));
  EXPECT_EQ(s.settings["login.trusted_proxies"], "10.0.0.2");
  EXPECT_FALSE(ReseedTrustedProxies(ctx, &s, "10.0.0.300"));
}

TEST_F(GuardTest, ExemptAccountsAreNotCounted) {
  auto g = newGuard();
  g->ExemptAccounts([](const base::Context&) { return ExemptAnswer{{"demo", "demo@example.com"}, std::nullopt}; });
  Outcome o;
  for (int i = 0; i < 9; ++i) o = g->Failed(ctx, at("Demo"), "x");
  EXPECT_FALSE(o.Locked);
  EXPECT_EQ(o.Scope, "ip");
  EXPECT_EQ(o.Remaining, 1);
  EXPECT_FALSE(mem->rows.contains({"account", "demo"}));
  o = g->Failed(ctx, at("demo@example.com"), "x");
  EXPECT_TRUE(o.Locked);
  EXPECT_EQ(o.Scope, "ip");
}

TEST_F(GuardTest, FullTableEvictsUnlockedOldestFirst) {
  auto g = newGuard(false);
  g->MaxCounters = 20;
  mem->settings.clear();
  // Two locked accounts first, then unlocked ones with later failures.
  for (int i = 0; i < 5; ++i) g->Failed(ctx, {"locked-a", "", "", "web"}, "x");
  clock += seconds(1);
  // (ip counter "(unknown)" holds 5 failures by now.)
  for (int i = 0; i < 17; ++i) {
    clock += seconds(1);
    g->Failed(ctx, {"u" + std::to_string(i), "", "", "web"}, "x");
  }
  ASSERT_EQ(g->Len(), 19u);  // locked-a, (unknown), u0..u16
  clock += seconds(1);
  g->Failed(ctx, {"u17", "", "", "web"}, "x");
  ASSERT_EQ(g->Len(), 20u);
  clock += seconds(1);
  g->Failed(ctx, {"newcomer", "", "", "web"}, "x");
  // 20 - 20 + 2 + 1 = 3 evicted, then one added.
  EXPECT_EQ(g->Len(), 18u);
  auto list = g->List(ctx, "account", std::nullopt, 0);
  std::set<std::string> subjects;
  for (const auto& c : list) subjects.insert(c.Subject);
  EXPECT_TRUE(subjects.contains("locked-a")) << "locked counters go last";
  EXPECT_TRUE(subjects.contains("newcomer"));
  EXPECT_FALSE(subjects.contains("u0"));
  EXPECT_FALSE(subjects.contains("u1"));
  EXPECT_FALSE(subjects.contains("u2"));
  EXPECT_TRUE(subjects.contains("u3"));
}

TEST_F(GuardTest, FailedWritesAreRetriedAndLocksHoldFromMemory) {
  auto g = newGuard();
  mem->failWrites = true;
  for (int i = 0; i < 5; ++i) g->Failed(ctx, at("frank"), "x");
  EXPECT_TRUE(g->Check(ctx, at("frank")).Blocked);
  EXPECT_TRUE(mem->rows.empty());
  mem->failWrites = false;
  g->Sweep(ctx);
  ASSERT_TRUE(mem->rows.contains({"account", "frank"}));
  EXPECT_TRUE(mem->row("account", "frank").LockedUntil.has_value());

  // A stored row never replaces a newer counter in memory.
  mem->rowRef("account", "frank").LockLevel = 7;
  mem->failReads = true;
  auto g2 = newGuard();
  EXPECT_FALSE(g2->Load(ctx));
  mem->failReads = false;
  g2->Failed(ctx, at("grace"), "x");
  g2->Sweep(ctx);  // reads the table again after the failed load
  EXPECT_TRUE(g2->Check(ctx, at("frank")).Blocked);
  auto list = g2->List(ctx, "account", std::nullopt, 0);
  ASSERT_EQ(list.size(), 2u);
}

TEST_F(GuardTest, SweepEndsLocksAndDropsIdleCounters) {
  auto g = newGuard();
  for (int i = 0; i < 5; ++i) g->Failed(ctx, at("heidi"), "x");
  clock += seconds(61);
  mem->audits.clear();
  g->Sweep(ctx);
  ASSERT_EQ(mem->actions(), std::vector<std::string>{"login.unlocked"});
  EXPECT_NE(mem->audits[0].Metadata.text.find("\"reason\":\"expired\""), std::string::npos);
  EXPECT_FALSE(mem->row("account", "heidi").LockedUntil.has_value());
  EXPECT_EQ(mem->row("account", "heidi").LockLevel, 1);
  clock += std::chrono::hours(25);
  g->Sweep(ctx);
  EXPECT_EQ(g->Len(), 0u);
  EXPECT_TRUE(mem->rows.empty());
}

TEST(LoginGuardText, Waits) {
  EXPECT_EQ(WaitText("en", std::chrono::milliseconds(200)), "1 second");
  EXPECT_EQ(WaitText("en", seconds(59)), "59 seconds");
  EXPECT_EQ(WaitText("en", seconds(61)), "2 minutes");
  Outcome o{.Scope = "ip", .Remaining = 1, .Limit = 10};
  EXPECT_EQ(o.Message("en"),
            "Wrong credentials. 1 attempt left; sign-ins from this address are locked at failed attempt 10.");
}

class GuardCatalogueTest : public db::sqlstore::StoreTest {};

TEST_F(GuardCatalogueTest, LockSurvivesARestart) {
  auto first = std::make_unique<Guard>();
  first->Store = CatalogueStore(store);
  for (int i = 0; i < 5; ++i) first->Failed(ctx, {"ivan@example.com", "", "203.0.113.5", "web"}, "invalid_credentials");
  first.reset();
  Guard second;
  second.Store = CatalogueStore(store);
  ASSERT_TRUE(second.Load(ctx));
  auto v = second.Check(ctx, {"Ivan@Example.com", "", "203.0.113.9", "web"});
  EXPECT_TRUE(v.Blocked);
  EXPECT_EQ(v.Scope, "account");
  EXPECT_GT(v.RetryAfter, seconds(50));
  auto audits = store->ListAuditRecent(ctx, 20);
  ASSERT_TRUE(audits);
  int locked = 0;
  for (const auto& a : *audits) locked += a.Action == "login.locked";
  EXPECT_EQ(locked, 1);
  EXPECT_EQ(second.UnlockAll(ctx), 1);
  EXPECT_FALSE(second.Check(ctx, {"ivan@example.com", "", "203.0.113.9", "web"}).Blocked);
}

// Guards of several servers on one catalogue count one account's failures
// together: failures spread over two lock it on both, and four failing it
// at once lose no count.
TEST_F(GuardCatalogueTest, ServersOnOneCatalogueCountTogether) {
  Guard a, b;
  a.Store = CatalogueStore(store);
  b.Store = CatalogueStore(store);
  ASSERT_TRUE(a.Load(ctx));
  ASSERT_TRUE(b.Load(ctx));
  for (int i = 0; i < 4; ++i) {
    Guard& g = i % 2 == 0 ? a : b;
    Attempt at{"olga@example.com", "", "198.51.100." + std::to_string(i + 1), "web"};
    EXPECT_FALSE(g.Check(ctx, at).Blocked) << i;
    EXPECT_FALSE(g.Failed(ctx, at, "invalid_credentials").Locked) << i;
  }
  // The fifth, on A, locks; B refuses the account at once.
  Attempt fifth{"olga@example.com", "", "198.51.100.9", "web"};
  ASSERT_FALSE(a.Check(ctx, fifth).Blocked);
  EXPECT_TRUE(a.Failed(ctx, fifth, "invalid_credentials").Locked);
  auto v = b.Check(ctx, {"olga@example.com", "", "198.51.100.10", "web"});
  EXPECT_TRUE(v.Blocked);
  EXPECT_EQ(v.Scope, "account");
  ASSERT_EQ(b.List(ctx, "account", std::nullopt, 10).size(), 1u);

  // Four guards failing one account at once: every failure counted.
  std::vector<std::unique_ptr<Guard>> guards;
  for (int i = 0; i < 4; ++i) {
    guards.push_back(std::make_unique<Guard>());
    guards.back()->Store = CatalogueStore(store);
  }
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&, i] {
      guards[i]->Failed(ctx, {"pavel@example.com", "", "203.0.113." + std::to_string(i + 1), "web"},
                        "invalid_credentials");
    });
  for (auto& t : threads) t.join();
  auto row = store->GetLoginThrottle(ctx, "account", "pavel@example.com");
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->Fails, 4);
  EXPECT_FALSE((*row)->LockedUntil);
}

// The catalogue store as the guard's, counting the rows read.
class guardCountingStore final : public Store {
 public:
  explicit guardCountingStore(std::shared_ptr<Store> s) : s_(std::move(s)) {}
  std::atomic<int> reads{0};
  base::Result<std::string> GetSetting(const base::Context& ctx, std::string_view key) override {
    return s_->GetSetting(ctx, key);
  }
  base::Status UpsertSetting(const base::Context& ctx, std::string_view key, std::string_view value) override {
    return s_->UpsertSetting(ctx, key, value);
  }
  base::Status SaveLoginThrottle(const base::Context& ctx, const model::LoginThrottle& t) override {
    return s_->SaveLoginThrottle(ctx, t);
  }
  base::Result<std::optional<model::LoginThrottle>> GetLoginThrottle(const base::Context& ctx, std::string_view scope,
                                                                     std::string_view subject) override {
    ++reads;
    return s_->GetLoginThrottle(ctx, scope, subject);
  }
  base::Result<bool> SwapLoginThrottle(const base::Context& ctx, const std::optional<model::LoginThrottle>& seen,
                                       const model::LoginThrottle& next) override {
    return s_->SwapLoginThrottle(ctx, seen, next);
  }
  base::Result<bool> DeleteLoginThrottle(const base::Context& ctx, std::string_view scope,
                                         std::string_view subject) override {
    return s_->DeleteLoginThrottle(ctx, scope, subject);
  }
  base::Result<std::vector<model::LoginThrottle>> ListLoginThrottles(const base::Context& ctx, std::string_view scope,
                                                                     std::optional<base::Time> locked_after,
                                                                     int64_t limit) override {
    return s_->ListLoginThrottles(ctx, scope, locked_after, limit);
  }
  base::Result<std::vector<model::LoginThrottle>> LoadLoginThrottles(const base::Context& ctx, base::Time since,
                                                                     int64_t limit) override {
    return s_->LoadLoginThrottles(ctx, since, limit);
  }
  base::Result<int64_t> PruneLoginThrottles(const base::Context& ctx, base::Time before) override {
    return s_->PruneLoginThrottles(ctx, before);
  }
  base::Status InsertAuditEntry(const base::Context& ctx, const model::AuditEntry& e) override {
    return s_->InsertAuditEntry(ctx, e);
  }
  std::optional<db::ChangeCounts> Changes(const base::Context& ctx) override { return s_->Changes(ctx); }

 private:
  std::shared_ptr<Store> s_;
};

// A guard reads an account's and an address's rows once while nothing
// changes them, and still judges every attempt by each lock and unlock
// another server (its own connections to the catalogue) or a statement of
// anyone's made since.
TEST_F(GuardCatalogueTest, KeptRowsGiveWayToEveryLockAndUnlockOfAnyServer) {
  auto other = OpenSharedStore(ctx);
  ASSERT_TRUE(other) << other.error().message();
  auto counting = std::make_shared<guardCountingStore>(CatalogueStore(store));
  Guard here, there;
  here.Store = counting;
  there.Store = CatalogueStore(*other);
  ASSERT_TRUE(here.Load(ctx));
  ASSERT_TRUE(there.Load(ctx));
  // The watch's first checks see the commit mark move (it is live).
  for (int i = 0; i < 3; i++) (void)store->Changes(ctx);
  const Attempt at{"vera@example.com", "", "192.0.2.7", "web"};
  auto blocked = [&] {
    Verdict v = here.Check(ctx, at);
    if (!v.Blocked) here.Release(at);
    return v.Blocked;
  };
  EXPECT_FALSE(blocked());
  const int reads = counting->reads.load();
  EXPECT_FALSE(blocked());
  EXPECT_FALSE(blocked());
  if (OnSQLite()) {
    EXPECT_EQ(counting->reads.load(), reads) << "nothing changed: the rows read stand";
  }
  auto lockThere = [&] {
    for (int i = 0; i < 5; ++i) {
      Attempt a{"vera@example.com", "", "198.51.100." + std::to_string(i + 1), "web"};
      ASSERT_FALSE(there.Check(ctx, a).Blocked) << i;
      there.Failed(ctx, a, "invalid_credentials");
    }
  };
  struct Change {
    const char* name;
    std::function<void()> write;
    bool blocked;
  } changes[] = {
      {"locked by another server", lockThere, true},
      {"unlocked by another server", [&] { EXPECT_EQ(there.UnlockAll(ctx), 1); }, false},
      {"locked again", lockThere, true},
      {"rows removed by a statement", [&] { Exec("DELETE FROM login_throttle"); }, false},
  };
  for (const auto& ch : changes) {
    SCOPED_TRACE(ch.name);
    ch.write();
    EXPECT_EQ(blocked(), ch.blocked);
    EXPECT_EQ(blocked(), ch.blocked);
  }
  (void)(*other)->Close();
}

}  // namespace
}  // namespace tavmo::loginguard
