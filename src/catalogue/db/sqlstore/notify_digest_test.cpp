// Digest marks and due times, digest policies, Web Push subscriptions and
// the VAPID key.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "catalogue/db/sqlstore/access_fixture.h"
#include "catalogue/db/sealed_secrets.h"
#include "catalogue/model/sharing.h"

namespace tavmo::db::sqlstore {
namespace {

class DigestPushTest : public AccessTest {
 protected:
  void SetUp() override {
    AccessTest::SetUp();
    alice = MakeUser("alice@example.com");
    bob = MakeUser("bob@example.com");
  }
  static base::Time At(std::string_view text) { return base::ParseCatalogue(text).value(); }
  model::PushSubscription Sub(int64_t user, std::string hash) {
    model::PushSubscription s;
    s.UserID = user;
    s.Endpoint = "https://push.example.com/" + hash;
    s.EndpointHash = hash;
    s.P256dh = "pub";
    s.Auth = TestBox().Seal("auth").value();
    return s;
  }
  int64_t alice = 0, bob = 0;
};

TEST_F(DigestPushTest, TwoWorkersAdvancingOneDigestMoveItOnce) {
  Exec("INSERT INTO notifications (id, event, severity, title, body) VALUES (40, 'e', 'info', 't', '')");
  EXPECT_FALSE(store->DigestState(ctx, alice).value());
  EXPECT_EQ(store->EnsureDigestState(ctx, alice).value(), 40);
  ASSERT_TRUE(store->SetDigestDue(ctx, alice, At("2026-01-01 10:05:00"), false));
  std::atomic<int> wins{0}, errors{0};
  std::vector<std::thread> workers;
  for (int i = 0; i < 2; ++i)
    workers.emplace_back([&] {
      auto r = store->AdvanceDigest(ctx, alice, 40, 55, base::Now());
      if (!r) ++errors;
      else if (*r) ++wins;
    });
  for (auto& w : workers) w.join();
  EXPECT_EQ(errors.load(), 0);
  EXPECT_EQ(wins.load(), 1);
  auto m = store->DigestState(ctx, alice).value();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->ThroughID, 55);
  EXPECT_FALSE(m->DueAt);
  EXPECT_FALSE(store->AdvanceDigest(ctx, alice, 40, 55, base::Now()).value());
  EXPECT_EQ(store->EnsureDigestState(ctx, alice).value(), 55);  // no second row, no reset
}

TEST_F(DigestPushTest, DueTimesMoveEarlierAndClearOnlyWhatIsDue) {
  ASSERT_TRUE(store->EnsureDigestState(ctx, alice));
  ASSERT_TRUE(store->EnsureDigestState(ctx, bob));
  ASSERT_TRUE(store->SetDigestDue(ctx, alice, At("2026-01-01 10:05:00"), false));
  ASSERT_TRUE(store->SetDigestDue(ctx, alice, At("2026-01-01 10:02:00"), false));
  ASSERT_TRUE(store->SetDigestDue(ctx, alice, At("2026-01-01 10:09:00"), false));
  EXPECT_EQ(base::FormatCatalogue(*store->DigestState(ctx, alice).value()->DueAt), "2026-01-01 10:02:00");
  ASSERT_TRUE(store->SetDigestDue(ctx, alice, At("2026-01-01 10:05:00"), true));
  ASSERT_TRUE(store->ClearDigestDue(ctx, alice, At("2026-01-01 10:00:00")));
  EXPECT_TRUE(store->DigestState(ctx, alice).value()->DueAt);
  ASSERT_TRUE(store->SetDigestDue(ctx, bob, At("2026-01-01 10:05:00"), true));
  ASSERT_TRUE(store->SetDigestDue(ctx, 9999, At("2026-01-01 10:05:00"), true));  // no row: nothing
  EXPECT_EQ(store->DueDigests(ctx, At("2026-01-01 10:05:00"), 0).value(), (IDs{alice, bob}));
  EXPECT_TRUE(store->DueDigests(ctx, At("2026-01-01 10:04:59"), 501).value().empty());
  ASSERT_TRUE(store->ClearDigestDue(ctx, alice, At("2026-01-01 10:05:00")));
  EXPECT_EQ(store->DueDigests(ctx, At("2026-01-02 00:00:00"), 10).value(), (IDs{bob}));
}

TEST_F(DigestPushTest, HeldRowsAndMarkingOwnRowsRead) {
  Exec("INSERT INTO notifications (id, event, severity, title, body, user_id, created_at) VALUES"
       " (1, 'file.uploaded', 'info', 't', '', ?, '2026-01-01 00:00:00'),"
       " (2, 'file.uploaded', 'info', 't', '', ?, '2026-01-02 00:00:00'),"
       " (3, 'file.uploaded', 'info', 't', '', NULL, '2026-01-03 00:00:00'),"
       " (4, 'file.uploaded', 'info', 't', '', ?, '2026-01-04 00:00:00')",
       alice, alice, bob);
  EXPECT_FALSE(store->OldestQuietOwn(ctx, alice, 0, {}).value());
  EXPECT_EQ(base::FormatCatalogue(*store->OldestQuietOwn(ctx, alice, 1, {"file.uploaded"}).value()),
            "2026-01-02 00:00:00");
  EXPECT_FALSE(store->OldestQuietOwn(ctx, alice, 2, {"file.uploaded"}).value());
  EXPECT_EQ(store->NewestNotificationID(ctx).value(), 4);
  ASSERT_TRUE(store->MarkOwnNotificationsRead(ctx, alice, {1, 3, 4, 77}));
  EXPECT_TRUE(store->GetNotification(ctx, 1).value().ReadAt);
  EXPECT_FALSE(store->GetNotification(ctx, 2).value().ReadAt);
  EXPECT_FALSE(store->GetNotification(ctx, 3).value().ReadAt);  // broadcast
  EXPECT_FALSE(store->GetNotification(ctx, 4).value().ReadAt);  // Bob's
}

TEST_F(DigestPushTest, PoliciesKeepTheUrgentListsApart) {
  EXPECT_FALSE(store->GetDigestPolicy(ctx, 0).value());
  model::DigestPolicy p;
  p.Scope = 3;
  p.WindowMinutes = 15;
  ASSERT_TRUE(store->SaveDigestPolicy(ctx, p));
  auto read = store->GetDigestPolicy(ctx, 3).value();
  ASSERT_TRUE(read);
  EXPECT_EQ(read->WindowMinutes, 15);
  EXPECT_FALSE(read->Urgent);
  p.Urgent = std::vector<std::string>{};
  ASSERT_TRUE(store->SaveDigestPolicy(ctx, p));
  std::string stored;
  ASSERT_TRUE(db_.QueryRow(ctx, "SELECT urgent_events FROM notify_digest_policy WHERE scope_id=3").Scan(stored));
  EXPECT_EQ(stored, "[]");
  struct Case {
    const char* text;
    std::optional<std::vector<std::string>> want;
  };
  for (const Case& c : {Case{"null", std::vector<std::string>{}}, Case{"  ", std::nullopt}, Case{"{}", std::nullopt},
                        Case{"[1]", std::nullopt}, Case{"[\"share.created\"]", std::vector<std::string>{"share.created"}}}) {
    Exec("UPDATE notify_digest_policy SET urgent_events=? WHERE scope_id=3", c.text);
    EXPECT_EQ(store->GetDigestPolicy(ctx, 3).value()->Urgent, c.want) << c.text;
  }
}

TEST_F(DigestPushTest, SubscriptionsFollowTheirDevice) {
  auto first = store->SavePushSubscription(ctx, Sub(alice, "h1")).value();
  ASSERT_TRUE(store->AdvancePushMark(ctx, first.ID, 0, 9).value());
  EXPECT_FALSE(store->AdvancePushMark(ctx, first.ID, 0, 10).value());
  EXPECT_EQ(store->RecordPushResult(ctx, first.ID, false).value(), 1);
  EXPECT_EQ(store->RecordPushResult(ctx, first.ID, false).value(), 2);
  // The same user saving again keeps id and mark and clears the failures.
  auto again = store->SavePushSubscription(ctx, Sub(alice, "h1")).value();
  EXPECT_EQ(again.ID, first.ID);
  EXPECT_EQ(again.ThroughID, 9);
  EXPECT_EQ(again.Failures, 0);
  EXPECT_EQ(store->RecordPushResult(ctx, first.ID, false).value(), 1);
  EXPECT_EQ(store->RecordPushResult(ctx, first.ID, true).value(), 0);
  EXPECT_TRUE(store->ListPushSubscriptions(ctx, alice).value().at(0).LastOKAt);
  // Another user on the same device takes it over with a new row.
  auto taken = store->SavePushSubscription(ctx, Sub(bob, "h1")).value();
  EXPECT_NE(taken.ID, first.ID);
  EXPECT_TRUE(store->ListPushSubscriptions(ctx, alice).value().empty());
  ASSERT_TRUE(store->SavePushSubscription(ctx, Sub(alice, "h2")));
  EXPECT_EQ(store->ListPushSubscribers(ctx).value(), (IDs{alice, bob}));

  EXPECT_FALSE(store->DeletePushSubscription(ctx, alice, taken.ID).value());  // Bob's
  EXPECT_TRUE(store->DeletePushSubscription(ctx, bob, taken.ID).value());
  EXPECT_FALSE(store->DeletePushSubscriptionByHash(ctx, bob, "h2").value());
  EXPECT_TRUE(store->DeletePushSubscriptionByHash(ctx, alice, "h2").value());
  EXPECT_EQ(store->RecordPushResult(ctx, taken.ID, false).value(), 0);  // dropped: 0
  EXPECT_EQ(store->CountPushSubscriptions(ctx).value(), 0);
  // A device the push service refused goes whoever owns it; twice is no fault.
  auto refused = store->SavePushSubscription(ctx, Sub(bob, "h4")).value();
  ASSERT_TRUE(store->DropPushSubscription(ctx, refused.ID));
  EXPECT_EQ(store->CountPushSubscriptions(ctx).value(), 0);
  ASSERT_TRUE(store->DropPushSubscription(ctx, refused.ID));

  model::PushSubscription bad = Sub(alice, "");
  EXPECT_EQ(store->SavePushSubscription(ctx, bad).error().message(),
            "push subscription: missing user, endpoint or hash");
  bad = Sub(alice, "h3");
  bad.Auth = "clear";
  EXPECT_TRUE(base::Is(store->SavePushSubscription(ctx, bad).error(), kErrUnsealedSecret));
}

TEST_F(DigestPushTest, TheVAPIDKeyIsSealedAndReplacedWithItsDevices) {
  EXPECT_FALSE(store->GetPushVAPIDKey(ctx).value());
  model::PushVAPIDKey k;
  k.PublicKey = "pub1";
  k.PrivateSealed = "clear";
  EXPECT_TRUE(base::Is(store->CreatePushVAPIDKey(ctx, k).error(), kErrUnsealedSecret));
  k.PrivateSealed = TestBox().Seal("private1").value();
  ASSERT_TRUE(store->CreatePushVAPIDKey(ctx, k));
  auto dup = store->CreatePushVAPIDKey(ctx, k);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message().rfind("create push key: ", 0), 0u);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(store->SavePushSubscription(ctx, Sub(alice, "d" + std::to_string(i))));
  model::PushVAPIDKey next = k;
  next.PublicKey = "pub2";
  next.PrivateSealed = TestBox().Seal("private2").value();
  EXPECT_EQ(store->ReplacePushVAPIDKey(ctx, next).value(), 5);
  EXPECT_EQ(store->CountPushSubscriptions(ctx).value(), 0);
  auto stored = store->GetPushVAPIDKey(ctx).value();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->PublicKey, "pub2");
  EXPECT_EQ(TestBox().Open(stored->PrivateSealed).value(), "private2");
}

}  // namespace
}  // namespace tavmo::db::sqlstore
