// Hand-off tickets: single use (also under a race), expiry, purpose and
// host checks, the checks made at redemption and the audit rows.
#include "signin/auth/handoff.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <nlohmann/json.hpp>

#include "signin/auth/auth.h"
#include "catalogue/db/sqlstore/store_fixture.h"
#include "catalogue/db/store.h"
#include "catalogue/model/apps.h"

namespace tavmo::auth {
namespace {

std::string handoffReason(const HandoffStore::Redeemed& r) {
  if (!r.Err) return "";
  EXPECT_TRUE(base::Is(*r.Err, ErrHandoffRefused));
  const auto* p = base::As<HandoffRefusal>(*r.Err);
  return p ? p->Reason : "?";
}

HandoffTicket handoffFor(std::string host) {
  HandoffTicket t;
  t.Purpose = std::string(kHandoffLogin);
  t.ActorID = t.SubjectID = 1;
  t.Host = std::move(host);
  t.ProviderID = 5;
  return t;
}

TEST(HandoffTickets, SingleUseExpiryPurposeAndHost) {
  base::Time now = base::Now();
  HandoffStore s;
  s.Now = [&] { return now; };
  std::string text = s.Issue(std::chrono::seconds(60), handoffFor(" Acme.TEST ")).value();
  EXPECT_EQ(text.size(), 43u);
  auto ok = s.Redeem(" " + text + " ", std::string(kHandoffLogin), "acme.test");
  EXPECT_EQ(handoffReason(ok), "");
  ASSERT_TRUE(ok.Ticket);
  EXPECT_EQ(ok.Ticket->Host, "acme.test");
  EXPECT_EQ(ok.Ticket->ExpiresAt - ok.Ticket->IssuedAt, std::chrono::seconds(60));
  EXPECT_EQ(handoffReason(s.Redeem(text, std::string(kHandoffLogin), "acme.test")), "unknown");

  std::string wrong = s.Issue(std::chrono::seconds(60), handoffFor("acme.test")).value();
  auto wp = s.Redeem(wrong, "other", "acme.test");
  EXPECT_EQ(handoffReason(wp), "wrong_purpose");
  EXPECT_TRUE(wp.Ticket);  // handed back for the audit row
  EXPECT_EQ(handoffReason(s.Redeem(wrong, std::string(kHandoffLogin), "acme.test")), "unknown");

  std::string late = s.Issue(std::chrono::seconds(60), handoffFor("acme.test")).value();
  now += std::chrono::seconds(61);
  EXPECT_EQ(handoffReason(s.Redeem(late, std::string(kHandoffLogin), "acme.test")), "expired");

  std::string noHost = s.Issue(std::chrono::seconds(60), handoffFor("")).value();
  EXPECT_EQ(handoffReason(s.Redeem(noHost, std::string(kHandoffLogin), "")), "wrong_host");
  std::string other = s.Issue(std::chrono::seconds(60), handoffFor("acme.test")).value();
  EXPECT_EQ(handoffReason(s.Redeem(other, std::string(kHandoffLogin), "beta.test")), "wrong_host");
  EXPECT_EQ(handoffReason(s.Redeem("  ", std::string(kHandoffLogin), "acme.test")), "unknown");
  EXPECT_EQ(HandoffRefused("expired").message(), "auth: handoff refused (expired)");

  // Expired tickets go at the next issue.
  (void)s.Issue(std::chrono::seconds(60), handoffFor("acme.test"));
  now += std::chrono::seconds(120);
  (void)s.Issue(std::chrono::seconds(60), handoffFor("acme.test"));
  EXPECT_EQ(s.Size(), 1u);
}

TEST(HandoffTickets, RacingRedemptionsGiveOneTicket) {
  HandoffStore s;
  for (int round = 0; round < 20; ++round) {
    std::string text = s.Issue(std::chrono::seconds(60), handoffFor("acme.test")).value();
    std::atomic<int> won{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
      threads.emplace_back([&] {
        if (!s.Redeem(text, std::string(kHandoffLogin), "acme.test").Err) ++won;
      });
    for (auto& t : threads) t.join();
    EXPECT_EQ(won.load(), 1);
  }
}

class HandoffTargetTest : public db::sqlstore::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    model::Provider p;
    p.Slug = p.Name = p.Realm = "acme";
    p.Host = "acme.test";
    p.Enabled = true;
    acme = store->CreateProvider(ctx, p).value();
    actor = store->CreateUser(ctx, "ann@acme.test", "", "user", "en", "").value();
    ASSERT_TRUE(store->SetUserProvider(ctx, actor.ID, acme.ID, ""));
  }
  HandoffTicket Ticket() {
    HandoffTicket t = handoffFor("acme.test");
    t.ActorID = t.SubjectID = actor.ID;
    t.ProviderID = acme.ID;
    return t;
  }
  std::string Reason(const HandoffTicket* t, std::string_view host, bool multi = true) {
    auto r = CheckHandoffTarget(ctx, *store, multi, t, host);
    if (r) return "";
    const auto* p = base::As<HandoffRefusal>(r.error());
    return p ? p->Reason : r.error().message();
  }
  model::Provider acme;
  model::User actor;
};

TEST_F(HandoffTargetTest, ChecksAtRedemption) {
  HandoffTicket t = Ticket();
  EXPECT_EQ(Reason(&t, " ACME.test "), "");
  EXPECT_EQ(CheckHandoffTarget(ctx, *store, true, &t, "acme.test").value().ID, actor.ID);
  EXPECT_EQ(Reason(nullptr, "acme.test"), "unknown");
  EXPECT_EQ(Reason(&t, "other.test"), "wrong_tenant");
  HandoffTicket foreign = t;
  foreign.ProviderID = acme.ID + 100;
  EXPECT_EQ(Reason(&foreign, "acme.test"), "wrong_tenant");
  HandoffTicket two = t;
  two.SubjectID = actor.ID + 1;
  EXPECT_EQ(Reason(&two, "acme.test"), "actor_is_not_subject");
  // Single-tenant mode blocks tenant accounts from signing in.
  EXPECT_EQ(Reason(&t, "acme.test", false), "subject_gone");

  // The tenant was suspended after the ticket was issued: the host no
  // longer names an enabled tenant, and the subject is blocked.
  model::Provider suspended = acme;
  suspended.Enabled = false;
  ASSERT_TRUE(store->UpdateProvider(ctx, suspended));
  EXPECT_EQ(Reason(&t, "acme.test"), "subject_gone");
  ASSERT_TRUE(store->UpdateProvider(ctx, acme));

  ASSERT_TRUE(store->SetUserEnabled(ctx, actor.ID, false));
  EXPECT_EQ(Reason(&t, "acme.test"), "actor_gone");
}

TEST_F(HandoffTargetTest, AuditRows) {
  HandoffTicket t = Ticket();
  AuditHandoff(ctx, store.get(), "auth.handoff_used", &t, "ACME.test", "");
  ASSERT_TRUE(store->DeleteUser(ctx, actor.ID));
  AuditHandoff(ctx, store.get(), "auth.handoff_refused", &t, "beta.test", "wrong_host");
  AuditHandoff(ctx, store.get(), "auth.handoff_refused", nullptr, "beta.test", "unknown");  // log only
  auto rows = store->ListAuditRecent(ctx, 10).value();
  ASSERT_EQ(rows.size(), 2u);
  const model::AuditEntry* used = nullptr;
  const model::AuditEntry* refused = nullptr;
  for (const auto& r : rows) (r.Action == "auth.handoff_used" ? used : refused) = &r;
  ASSERT_TRUE(used && refused);
  EXPECT_EQ(used->TargetType, "user");
  EXPECT_EQ(used->TargetID, std::to_string(actor.ID));
  auto um = nlohmann::json::parse(used->Metadata.text);
  EXPECT_EQ(um["host"], "acme.test");
  EXPECT_FALSE(um.contains("presented_on"));
  EXPECT_FALSE(um.contains("reason"));
  EXPECT_EQ(um["provider_id"], acme.ID);
  EXPECT_FALSE(refused->UserID);  // the actor is gone: written without a row user
  auto rm = nlohmann::json::parse(refused->Metadata.text);
  EXPECT_EQ(rm["presented_on"], "beta.test");
  EXPECT_EQ(rm["reason"], "wrong_host");
}

}  // namespace
}  // namespace tavmo::auth
