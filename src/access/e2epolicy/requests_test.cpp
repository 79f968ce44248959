#include "access/e2epolicy/requests.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "catalogue/db/sqlstore/store_fixture.h"

namespace tavmo::e2epolicy {
namespace {

// Requests over a catalogue with a clock the test moves, and the notices
// they send.
class E2ERequestsTest : public db::sqlstore::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    disk = MakeStorage("disk");
    MakeNode(disk.ID, "/docs", "dir");
    MakeNode(disk.ID, "/docs/a.txt");
    for (int i = 0; i < 25; ++i) MakeNode(disk.ID, "/f" + std::to_string(i), "dir");
    user = *store->CreateUser(ctx, "u@x.test", "", "user", "en", "UTC");
    admin = *store->CreateUser(ctx, "a@x.test", "", "admin", "en", "UTC");
    ASSERT_TRUE(store->UpsertSetting(ctx, SettingPolicy, "approval"));
    Options o;
    o.Store = store;
    o.Now = [this] { return now; };
    policy = New(o);
    RequestsOptions ro;
    ro.Store = store;
    ro.Policy = policy;
    ro.Now = [this] { return now; };
    ro.Notify = [this](const base::Context&, const RequestNotice& n) {
      notices.push_back(n);
      return base::Status();
    };
    requests = std::make_unique<Requests>(ro);
  }
  static const RequestError* Refusal(const base::Error& e) { return base::As<RequestError>(e); }
  // "<status> <code>" of a refused call, or what else it gave.
  template <class R>
  static std::string Refused(const R& got) {
    if (got) return "no refusal";
    const RequestError* e = Refusal(got.error());
    return e ? std::to_string(e->Status) + " " + e->Code : "not a request error: " + got.error().message();
  }
  std::string Status(int64_t id) { return store->GetE2ERequest(ctx, id)->Status; }

  base::Time now = base::Now();
  model::Storage disk;
  model::User user, admin;
  std::shared_ptr<Service> policy;
  std::unique_ptr<Requests> requests;
  std::vector<RequestNotice> notices;
};

TEST_F(E2ERequestsTest, FilingIsCheckedAndCappedPerPerson) {
  struct {
    const char* name;
    std::string path, kind, reason;
    int status;
    const char* code;
  } refused[] = {
      {"bad kind", "docs", "vault", "why", 400, "bad_request"},
      {"a file request for the root", "", "file", "why", 400, "bad_request"},
      {"a key file", "docs/.tavmo-e2e.json", "folder", "why", 400, "bad_request"},
      {"no reason", "docs", "folder", " \n ", 400, "reason_required"},
      {"a folder asked as a file", "docs", "file", "why", 400, "kind_mismatch"},
      {"nothing there", "nowhere", "folder", "why", 404, "path_missing"},
  };
  for (const auto& c : refused) {
    auto got = requests->Create(ctx, &user, &disk, c.path, c.kind, c.reason, {});
    ASSERT_FALSE(got) << c.name;
    ASSERT_NE(Refusal(got.error()), nullptr) << c.name << ": " << got.error().message();
    EXPECT_EQ(Refusal(got.error())->Status, c.status) << c.name;
    EXPECT_EQ(Refusal(got.error())->Code, c.code) << c.name;
  }
  EXPECT_EQ(Refused(requests->Create(ctx, nullptr, &disk, "docs", "folder", "why", {})), "401 unauthorized");
  // An administrator needs none.
  auto mine = requests->Create(ctx, &admin, &disk, "docs", "folder", "why", {});
  ASSERT_FALSE(mine);
  EXPECT_EQ(Refusal(mine.error())->Code, "not_requestable");
  EXPECT_EQ(Refusal(mine.error())->Answer, AnswerAllowed);

  // A file request names its folder; the same one again is the first; the
  // reason is cut at 2,000 characters and the kind read in any case.
  auto first = requests->Create(ctx, &user, &disk, "docs/a.txt", " FILE ", std::string(2001, 'r'), {});
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(first->Created);
  EXPECT_EQ(first->Request.Path, "docs");
  EXPECT_EQ(first->Request.Kind, "file");
  EXPECT_EQ(first->Request.Reason.size(), 2000u);
  auto same = requests->Create(ctx, &user, &disk, "docs/a.txt", "file", "again", {});
  ASSERT_TRUE(same);
  EXPECT_FALSE(same->Created);
  EXPECT_EQ(same->Request.ID, first->Request.ID);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].Event, "e2e.request_created");
  EXPECT_FALSE(notices[0].To.has_value());

  // Twenty waiting; the twenty-first is refused; one past its time no
  // longer counts, even before anything marked it.
  for (int i = 0; i < 19; ++i) {
    ASSERT_TRUE(requests->Create(ctx, &user, &disk, "f" + std::to_string(i), "folder", "why", {}));
  }
  auto over = requests->Create(ctx, &user, &disk, "f20", "folder", "why", {});
  ASSERT_FALSE(over);
  EXPECT_EQ(Refusal(over.error())->Status, 429);
  EXPECT_EQ(Refusal(over.error())->Code, "too_many_pending");
  model::E2ERequest aged = *store->GetE2ERequest(ctx, first->Request.ID);
  aged.ExpiresAt = now - std::chrono::seconds(1);
  ASSERT_TRUE(store->UpdateE2ERequest(ctx, aged, "pending"));
  auto room = requests->Create(ctx, &user, &disk, "f20", "folder", "why", {});
  ASSERT_TRUE(room) << room.error().message();
  EXPECT_EQ(Status(first->Request.ID), "expired");
}

TEST_F(E2ERequestsTest, AnApprovalIsSpentOnceAndDecisionsMoveOnlyFromPending) {
  auto filed = requests->Create(ctx, &user, &disk, "docs", "folder", "keep it private", {});
  ASSERT_TRUE(filed) << filed.error().message();
  const int64_t id = filed->Request.ID;
  EXPECT_FALSE(policy->CheckCreate(ctx, &user, &disk, "docs/.tavmo-e2e.json"));
  EXPECT_EQ(policy->AnswerFor(ctx, &user, &disk, "docs").Answer, AnswerRequest);

  now += std::chrono::hours(24);
  auto approved = requests->Decide(ctx, id, true, std::nullopt, std::nullopt, " fine ", {admin.ID, "a", {}, ""});
  ASSERT_TRUE(approved) << approved.error().message();
  EXPECT_EQ(approved->Status, "approved");
  EXPECT_EQ(approved->DecisionNote, "fine");
  EXPECT_EQ(approved->ExpiresAt, now + kApprovalTTL);
  EXPECT_EQ(notices.back().Event, "e2e.request_decided");
  EXPECT_EQ(notices.back().To, user.ID);
  EXPECT_EQ(nlohmann::json::parse(notices.back().Meta)["decision"], "approved");

  // Asking does not spend it; the first encryption does, once.
  EXPECT_EQ(policy->AnswerFor(ctx, &user, &disk, "docs").Answer, AnswerAllowed);
  auto verdicts = policy->VerdictsFor(ctx, &user, &disk, {{"docs", "folder"}, {"docs", "file"}, {"docs/a.txt", ""}});
  ASSERT_EQ(verdicts.size(), 3u);
  EXPECT_EQ(verdicts[0].Answer, AnswerAllowed);
  EXPECT_EQ(verdicts[1].Reason, ReasonPermission);  // a folder asked as a file
  EXPECT_EQ(verdicts[2].Answer, AnswerRequest);
  EXPECT_TRUE(policy->CheckCreate(ctx, &user, &disk, "docs/.tavmo-e2e.json"));
  EXPECT_EQ(Status(id), "used");
  EXPECT_FALSE(policy->CheckCreate(ctx, &user, &disk, "docs/.tavmo-e2e.json"));

  auto again = requests->Decide(ctx, id, false, std::nullopt, std::nullopt, "", {admin.ID, "a", {}, ""});
  ASSERT_EQ(Refused(again), "409 not_pending");
  EXPECT_EQ(again.error().message(), "not_pending: this request is already used");
  ASSERT_TRUE(Refusal(again.error())->Request.has_value());
  EXPECT_EQ(Refusal(again.error())->Request->Status, "used");
  EXPECT_EQ(Refused(requests->Decide(ctx, 999999, true, std::nullopt, std::nullopt, "", {})), "404 not_found");

  // A rejection keeps the filing's expiry; a pending request past its time
  // turns expired when someone decides it.
  auto second = requests->Create(ctx, &user, &disk, "f1", "folder", "why", {});
  ASSERT_TRUE(second);
  auto rejected = requests->Decide(ctx, second->Request.ID, false, std::nullopt, std::nullopt, "no", {admin.ID, "a", {}, ""});
  ASSERT_TRUE(rejected);
  EXPECT_EQ(rejected->ExpiresAt, second->Request.ExpiresAt);
  auto third = requests->Create(ctx, &user, &disk, "f2", "folder", "why", {});
  ASSERT_TRUE(third);
  now += kApprovalTTL + std::chrono::seconds(1);
  auto late = requests->Decide(ctx, third->Request.ID, true, std::nullopt, std::nullopt, "", {admin.ID, "a", {}, ""});
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "not_pending: this request is already expired");

  // A tenant filter hides other tenants' requests; the list knows its words.
  EXPECT_EQ(Refused(requests->Decide(ctx, third->Request.ID, true, int64_t{42}, std::nullopt, "", {})), "404 not_found");
  EXPECT_EQ(Refused(requests->List(ctx, std::nullopt, "done")), "400 bad_request");
  EXPECT_EQ(requests->List(ctx, std::nullopt, "all")->size(), 3u);
  EXPECT_EQ(requests->Mine(ctx, user.ID)->size(), 3u);
}

TEST_F(E2ERequestsTest, DueRequestsExpireInPages) {
  for (int i = 0; i < 1200; ++i) {
    model::E2ERequest r;
    r.UserID = user.ID;
    r.StorageID = disk.ID;
    r.Path = "p" + std::to_string(i);
    r.Kind = "folder";
    r.Status = "pending";
    r.ExpiresAt = now - std::chrono::minutes(1);
    ASSERT_TRUE(store->CreateE2ERequest(ctx, r));
  }
  EXPECT_EQ(requests->ExpireDue(ctx), 1200);
  EXPECT_EQ(requests->ExpireDue(ctx), 0);
  EXPECT_EQ(requests->List(ctx, std::nullopt, "expired")->size(), 500u);  // one listing's cap
}

}  // namespace
}  // namespace tavmo::e2epolicy
