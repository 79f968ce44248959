// Login throttle rows and captcha marks.
#include <gtest/gtest.h>

#include "catalogue/db/sqlstore/access_fixture.h"

namespace tavmo::db::sqlstore {
namespace {

class LoginMarksTest : public AccessTest {
 protected:
  model::LoginThrottle Row(std::string subject, base::Time last_fail, std::optional<base::Time> locked = {}) {
    model::LoginThrottle t;
    t.Scope = "web";
    t.Subject = std::move(subject);
    t.Fails = 3;
    t.LockLevel = locked ? 1 : 0;
    t.WindowStart = last_fail;
    t.LastFailAt = last_fail;
    t.LockedUntil = locked;
    t.LastIP = "192.0.2.1";
    t.LastProtocol = "web";
    return t;
  }
  std::vector<std::string> Subjects(const std::vector<model::LoginThrottle>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.Subject);
    return out;
  }
  base::Time T(int64_t s) { return base::FromUnixSeconds(1700000000 + s); }
};

TEST_F(LoginMarksTest, ThrottleRowsAreSavedWholeAndRewritten) {
  EXPECT_EQ(store->SaveLoginThrottle(ctx, model::LoginThrottle{}).error().message(),
            "login throttle: missing scope or subject");
  EXPECT_FALSE(store->GetLoginThrottle(ctx, "web", "anna").value());

  model::LoginThrottle t;
  t.Scope = "web";
  t.Subject = "anna";
  t.Fails = 1;
  base::Time before = base::FromUnixSeconds(base::UnixSeconds(base::Now()));
  ASSERT_TRUE(store->SaveLoginThrottle(ctx, t));
  model::LoginThrottle got = store->GetLoginThrottle(ctx, "web", "anna").value().value();
  EXPECT_EQ(got.Fails, 1);
  EXPECT_GE(got.WindowStart, before);  // zero times are saved as now
  EXPECT_GE(got.LastFailAt, before);
  EXPECT_FALSE(got.LockedUntil);

  // Rewritten in place, times cut to the second; saving the very same
  // values again (MySQL counts no changed row then) is no error.
  model::LoginThrottle locked = Row("anna", base::FromUnixNanos(1700000000123456789), T(300));
  locked.Fails = 5;
  ASSERT_TRUE(store->SaveLoginThrottle(ctx, locked));
  ASSERT_TRUE(store->SaveLoginThrottle(ctx, locked));
  got = store->GetLoginThrottle(ctx, "web", "anna").value().value();
  EXPECT_EQ(got.ID, store->GetLoginThrottle(ctx, "web", "anna").value()->ID);
  EXPECT_EQ(got.Fails, 5);
  EXPECT_EQ(got.LastFailAt, T(0));
  EXPECT_EQ(got.LockedUntil, T(300));
  EXPECT_EQ(got.LastIP, "192.0.2.1");
  int64_t rows = 0;
  ASSERT_TRUE(db_.QueryRow(ctx, "SELECT COUNT(*) FROM login_throttle").Scan(rows));
  EXPECT_EQ(rows, 1);

  EXPECT_TRUE(store->DeleteLoginThrottle(ctx, "web", "anna").value());
  EXPECT_FALSE(store->DeleteLoginThrottle(ctx, "web", "anna").value());
}

TEST_F(LoginMarksTest, ThrottleRowsAreSwappedOnlyOverWhatWasSeen) {
  EXPECT_EQ(store->SwapLoginThrottle(ctx, std::nullopt, model::LoginThrottle{}).error().message(),
            "login throttle: missing scope or subject");

  // No row seen: the swap creates it, once.
  model::LoginThrottle first = Row("anna", T(0));
  first.Fails = 1;
  EXPECT_TRUE(store->SwapLoginThrottle(ctx, std::nullopt, first).value());
  model::LoginThrottle again = Row("anna", T(5));
  again.Fails = 9;
  EXPECT_FALSE(store->SwapLoginThrottle(ctx, std::nullopt, again).value());
  model::LoginThrottle seen = store->GetLoginThrottle(ctx, "web", "anna").value().value();
  EXPECT_EQ(seen.Fails, 1);

  // Over the row as read: written.
  model::LoginThrottle locked = Row("anna", T(10), T(300));
  locked.Fails = 2;
  EXPECT_TRUE(store->SwapLoginThrottle(ctx, seen, locked).value());
  model::LoginThrottle now = store->GetLoginThrottle(ctx, "web", "anna").value().value();
  EXPECT_EQ(now.Fails, 2);
  EXPECT_EQ(now.LockedUntil, T(300));

  // Over a row that changed since (each field the swap compares): refused,
  // the stored row stays.
  model::LoginThrottle stale_fails = now;
  stale_fails.Fails = 1;
  model::LoginThrottle stale_level = now;
  stale_level.LockLevel = 0;
  model::LoginThrottle stale_window = now;
  stale_window.WindowStart = T(-60);
  model::LoginThrottle stale_lock = now;
  stale_lock.LockedUntil = std::nullopt;
  model::LoginThrottle other_lock = now;
  other_lock.LockedUntil = T(301);
  model::LoginThrottle late = Row("anna", T(20));
  late.Fails = 7;
  for (const auto& stale : {stale_fails, stale_level, stale_window, stale_lock, other_lock}) {
    EXPECT_FALSE(store->SwapLoginThrottle(ctx, stale, late).value());
  }
  EXPECT_EQ(store->GetLoginThrottle(ctx, "web", "anna").value()->Fails, 2);

  // Unlocked rows match on an absent lock.
  model::LoginThrottle open = Row("bert", T(0));
  ASSERT_TRUE(store->SwapLoginThrottle(ctx, std::nullopt, open).value());
  model::LoginThrottle read = store->GetLoginThrottle(ctx, "web", "bert").value().value();
  model::LoginThrottle next = Row("bert", T(20));
  next.Fails = 4;
  EXPECT_TRUE(store->SwapLoginThrottle(ctx, read, next).value());
  EXPECT_EQ(store->GetLoginThrottle(ctx, "web", "bert").value()->Fails, 4);
}

TEST_F(LoginMarksTest, ListLoadAndPrune) {
  ASSERT_TRUE(store->SaveLoginThrottle(ctx, Row("old", T(0))));
  ASSERT_TRUE(store->SaveLoginThrottle(ctx, Row("old-locked", T(10), T(5000))));
  ASSERT_TRUE(store->SaveLoginThrottle(ctx, Row("new", T(2000))));
  model::LoginThrottle other = Row("ip", T(3000), T(4000));
  other.Scope = "sftp";
  ASSERT_TRUE(store->SaveLoginThrottle(ctx, other));

  EXPECT_EQ(Subjects(store->ListLoginThrottles(ctx, "", std::nullopt, 0).value()),
            (std::vector<std::string>{"ip", "new", "old-locked", "old"}));
  EXPECT_EQ(Subjects(store->ListLoginThrottles(ctx, "web", std::nullopt, 0).value()),
            (std::vector<std::string>{"new", "old-locked", "old"}));
  EXPECT_EQ(Subjects(store->ListLoginThrottles(ctx, "", T(4000), 0).value()), (std::vector<std::string>{"old-locked"}));
  EXPECT_EQ(store->ListLoginThrottles(ctx, "", std::nullopt, 2).value().size(), 2u);

  // At start: rows failed at or after since, or still locked then.
  EXPECT_EQ(Subjects(store->LoadLoginThrottles(ctx, T(1000), 0).value()),
            (std::vector<std::string>{"ip", "new", "old-locked"}));
  EXPECT_EQ(store->LoadLoginThrottles(ctx, T(1000), 1).value().size(), 1u);

  // A row whose lock ends after the prune time stays.
  EXPECT_EQ(store->PruneLoginThrottles(ctx, T(1000)).value(), 1);
  EXPECT_FALSE(store->GetLoginThrottle(ctx, "web", "old").value());
  EXPECT_TRUE(store->GetLoginThrottle(ctx, "web", "old-locked").value());
}

TEST_F(LoginMarksTest, ListLimitsAreClamped) {
  Exec("INSERT INTO login_throttle (scope, subject, window_start, last_fail_at) " + Series(1200) + " SELECT 'web', " +
       Concat("'s'", "x") + ", '2024-01-01 00:00:00', '2024-01-01 00:00:00' FROM c");
  EXPECT_EQ(store->ListLoginThrottles(ctx, "", std::nullopt, 0).value().size(), 200u);
  EXPECT_EQ(store->ListLoginThrottles(ctx, "", std::nullopt, -5).value().size(), 200u);
  EXPECT_EQ(store->ListLoginThrottles(ctx, "", std::nullopt, 5000).value().size(), 1000u);
  EXPECT_EQ(store->LoadLoginThrottles(ctx, T(-1000000000), 0).value().size(), 1200u);
}

TEST_F(LoginMarksTest, CaptchaMarksAreTakenOnce) {
  EXPECT_FALSE(store->CaptchaMarkUntil(ctx, "tok").value());
  EXPECT_TRUE(store->AddCaptchaMark(ctx, "tok", 200, 100).value());
  EXPECT_FALSE(store->AddCaptchaMark(ctx, "tok", 300, 150).value());  // still live
  EXPECT_EQ(store->CaptchaMarkUntil(ctx, "tok").value(), 200);
  EXPECT_TRUE(store->AddCaptchaMark(ctx, "tok", 400, 200).value());  // ended at 200: cleared first
  EXPECT_EQ(store->CaptchaMarkUntil(ctx, "tok").value(), 400);

  for (std::string_view blank : {"", "  "}) {
    EXPECT_EQ(store->AddCaptchaMark(ctx, blank, 1, 0).error().message(), "captcha mark: empty key");
    EXPECT_EQ(store->PutCaptchaMark(ctx, blank, 1).error().message(), "captcha mark: empty key");
  }

  ASSERT_TRUE(store->PutCaptchaMark(ctx, "fallback", 500));
  ASSERT_TRUE(store->PutCaptchaMark(ctx, "fallback", 500));  // same value again
  ASSERT_TRUE(store->PutCaptchaMark(ctx, "fallback", 600));
  EXPECT_EQ(store->CaptchaMarkUntil(ctx, "fallback").value(), 600);

  // An ended mark is still reported with its past expiry until pruned; a
  // mark ending exactly now is pruned.
  ASSERT_TRUE(store->PutCaptchaMark(ctx, "ended", 50));
  EXPECT_EQ(store->CaptchaMarkUntil(ctx, "ended").value(), 50);
  EXPECT_EQ(store->PruneCaptchaMarks(ctx, 400).value(), 2);
  EXPECT_FALSE(store->CaptchaMarkUntil(ctx, "ended").value());
  EXPECT_FALSE(store->CaptchaMarkUntil(ctx, "tok").value());
  EXPECT_EQ(store->CaptchaMarkUntil(ctx, "fallback").value(), 600);
}

}  // namespace
}  // namespace tavmo::db::sqlstore
