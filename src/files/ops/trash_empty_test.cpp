#include <atomic>
#include <condition_variable>

#include "files/ops/ops_fixture_test.h"
#include "files/trash/service.h"
#include "kit/tenant/tenant.h"

namespace tavmo::ops::testing {
namespace {

// An emptier that holds each run until released (or its context ends,
// after 4 rows), then sweeps `rows` rows of which `fails` fail.
struct HeldEmptier final : trash::Emptier {
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  int64_t rows = 10, fails = 0;
  // What a tally finds when it differs from rows (a trash partly purged).
  std::optional<int64_t> tallied;
  std::vector<trash::EmptyJob> jobs;

  base::Result<std::pair<int64_t, int64_t>> Tally(const base::Context&, const trash::EmptyJob&) override {
    int64_t n = tallied.value_or(rows);
    return std::pair<int64_t, int64_t>{n, n * 10};
  }
  base::Result<trash::PurgeResult> RunEmpty(const base::Context& ctx, const trash::EmptyJob& job,
                                            const trash::EmptyBegin& begin,
                                            const trash::EmptyProgress& progress) override {
    if (begin && !begin()) return base::Fail(trash::ErrEmptyWithdrawn);
    {
      std::lock_guard<std::mutex> l(mu);
      jobs.push_back(job);
    }
    auto reg = ctx.OnCancel([this] {
      std::lock_guard<std::mutex> l(mu);
      cv.notify_all();
    });
    std::unique_lock<std::mutex> l(mu);
    cv.wait(l, [&] { return released || ctx.Done(); });
    l.unlock();
    reg.Unregister();
    l.lock();
    if (!released) {
      progress(trash::PurgeResult{4, 4, 0, 40});
      return base::Fail(ctx.Err().error());
    }
    trash::PurgeResult r{rows, rows - fails, fails, (rows - fails) * 10};
    progress(r);
    return r;
  }
  void release() {
    std::lock_guard<std::mutex> l(mu);
    released = true;
    cv.notify_all();
  }
};

TEST(TrashParams, EncodeAndDecode) {
  EXPECT_EQ(encodeTrashParams({3, std::nullopt}), (std::vector<std::string>{"days=3"}));
  EXPECT_EQ(encodeTrashParams({0, db::IDs{}}), (std::vector<std::string>{"days=0", "reach="}));
  EXPECT_EQ(encodeTrashParams({1, db::IDs{4, 9}}), (std::vector<std::string>{"days=1", "reach=4,9"}));
  for (const TrashParams& p : {TrashParams{3, std::nullopt}, TrashParams{0, db::IDs{}}, TrashParams{7, db::IDs{2, 5}}}) {
    auto back = decodeTrashParams(encodeTrashParams(p));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->Days, p.Days);
    EXPECT_EQ(back->Reach, p.Reach);
  }
  struct Bad {
    std::vector<std::string> raw;
    std::string err;
  } bad[] = {
      {{"days"}, "ops: trash-empty: bad parameter \"days\""},
      {{"days=-1"}, "ops: trash-empty: bad days \"-1\""},
      {{"days=1", "reach=1,x"}, "ops: trash-empty: bad reach \"1,x\""},
      {{"days=1", "reach=0"}, "ops: trash-empty: bad reach \"0\""},
      {{"days=1", "who=me"}, "ops: trash-empty: unknown parameter \"who=me\""},
      {{"reach=1"}, "ops: trash-empty: no day count"},
  };
  for (const auto& b : bad) {
    auto got = decodeTrashParams(b.raw);
    ASSERT_FALSE(got) << b.err;
    EXPECT_EQ(got.error().message(), b.err);
  }
  auto later = decodeTrashParams({"days=1", "days=5"});
  ASSERT_TRUE(later);
  EXPECT_EQ(later->Days, 5);
}

class TrashEmptyTest : public OpsTest {
 protected:
  void SetUp() override {
    OpsTest::SetUp();
    emptier = std::make_shared<HeldEmptier>();
    svc->SetTrashEmptier(emptier);
  }
  base::Context tenantCtx(int64_t id, std::vector<int64_t> storages) {
    tenant::Scope s;
    s.ProviderID = id;
    s.StorageIDs = std::move(storages);
    return tenant::WithScope(ctx, s);
  }
  std::shared_ptr<HeldEmptier> emptier;
};

TEST_F(TrashEmptyTest, OnePerTenantWithFinalStatusesFromFailures) {
  EXPECT_EQ(TenantKey(ctx), "");
  base::Context t7 = tenantCtx(7, {1});
  EXPECT_EQ(TenantKey(t7), "tenant:7");
  auto neg = svc->SubmitTrashEmpty(ctx, {0, -1, std::nullopt, ""});
  ASSERT_FALSE(neg);
  EXPECT_EQ(neg.error().message(), "ops: trash-empty: negative day count");

  emptier->fails = 3;
  auto first = svc->SubmitTrashEmpty(t7, {0, 2, db::IDs{1}, "tenant:7"});
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->Total, 10);
  EXPECT_EQ(first->BytesTotal, 100);
  auto busy = svc->SubmitTrashEmpty(t7, {1, 0, db::IDs{1}, "tenant:7"});
  ASSERT_FALSE(busy);
  EXPECT_TRUE(base::Is(busy.error(), ErrTrashBusy));
  const Op* active = base::As<Op>(busy.error());
  ASSERT_NE(active, nullptr);
  EXPECT_EQ(active->ID, first->ID);
  auto args = TrashEmptyOf(*active);
  EXPECT_TRUE(args.ok);
  EXPECT_EQ(args.Days, 2);
  EXPECT_EQ(args.Tenant, "tenant:7");

  // Another tenant is accepted; both end once released.
  auto other = svc->SubmitTrashEmpty(tenantCtx(8, {}), {0, 0, db::IDs{}, "tenant:8"});
  ASSERT_TRUE(other) << other.error().message();
  auto done = svc->TrashEmptyDone(first->ID);
  ASSERT_NE(done, nullptr);
  emptier->release();
  done->Wait();
  Op end = waitFinished(first->ID);
  EXPECT_EQ(end.Status, StatusPartial);
  EXPECT_EQ(end.Error, "3 of 10 items could not be purged");
  EXPECT_EQ(end.Done, 10);
  EXPECT_EQ(end.Failed, 3);
  EXPECT_EQ(end.BytesDone, 70);
  EXPECT_EQ(end.Summary, "Trash emptied, but 3 items could not be deleted and are still in the trash.");
  auto latest = svc->LatestTrashEmpty(ctx, "tenant:7");
  ASSERT_TRUE(latest && *latest);
  EXPECT_EQ((*latest)->ID, first->ID);
  EXPECT_EQ(waitFinished(other->ID).Status, StatusPartial);

  emptier->fails = 10;
  auto all = svc->SubmitTrashEmpty(ctx, {0, 0, std::nullopt, ""});
  ASSERT_TRUE(all);
  Op failed = waitFinished(all->ID);
  EXPECT_EQ(failed.Status, StatusFailed);
  EXPECT_EQ(failed.Error, "10 items could not be purged");
  std::lock_guard<std::mutex> l(emptier->mu);
  ASSERT_EQ(emptier->jobs.size(), 3u);
  // The two tenants ran side by side; the last one reached everything.
  EXPECT_TRUE(emptier->jobs[0].Reach == db::OptIDs{db::IDs{1}} || emptier->jobs[1].Reach == db::OptIDs{db::IDs{1}});
  EXPECT_EQ(emptier->jobs[2].Reach, std::nullopt);
}

TEST_F(TrashEmptyTest, ServersSharingTheCatalogueRunOneEmptyingPerTenant) {
  // Four servers on one catalogue, each asked twice at the same moment.
  std::vector<std::unique_ptr<Service>> servers;
  for (int i = 0; i < 4; ++i) {
    Service::Options o;
    o.Store = store;
    o.ServerID = "server-" + std::to_string(i);
    servers.push_back(std::make_unique<Service>(std::move(o)));
    servers.back()->SetTrashEmptier(emptier);
  }
  base::Context t5 = tenantCtx(5, {1});
  std::vector<base::Result<Op>> answers(8, base::Fail("not asked"));
  std::atomic<int> ready{0};
  std::vector<std::thread> askers;
  for (int i = 0; i < 8; ++i) {
    askers.emplace_back([&, i] {
      ++ready;
      while (ready.load() < 8) std::this_thread::yield();
      answers[i] = servers[i % 4]->SubmitTrashEmpty(t5, {0, 0, db::IDs{1}, "tenant:5"});
    });
  }
  for (auto& t : askers) t.join();
  std::optional<int64_t> winner;
  for (const auto& a : answers) {
    if (!a) continue;
    ASSERT_FALSE(winner) << "two emptyings started: " << *winner << " and " << a->ID;
    winner = a->ID;
  }
  ASSERT_TRUE(winner);
  for (const auto& a : answers) {
    if (a) continue;
    ASSERT_TRUE(base::Is(a.error(), ErrTrashBusy)) << a.error().message();
    ASSERT_NE(base::As<Op>(a.error()), nullptr);
    EXPECT_EQ(base::As<Op>(a.error())->ID, *winner);
  }
  int64_t rows = 0;
  ASSERT_TRUE(db_.QueryRow(ctx, "SELECT COUNT(*) FROM pending_ops WHERE kind='trash-empty'").Scan(rows));
  EXPECT_EQ(rows, 1);

  // Once it ended, another server takes the claim over.
  emptier->release();
  for (auto& s : servers)
    if (auto done = s->TrashEmptyDone(*winner)) done->Wait();
  EXPECT_EQ(waitFinished(*winner).Status, StatusOK);
  auto next = servers[(answers[0] ? 1 : 0)]->SubmitTrashEmpty(t5, {0, 0, db::IDs{1}, "tenant:5"});
  ASSERT_TRUE(next) << next.error().message();
  std::optional<std::string> oldClaim, newClaim;
  ASSERT_TRUE(db_.QueryRow(ctx, "SELECT claim_key FROM pending_ops WHERE id=?", *winner).Scan(oldClaim));
  ASSERT_TRUE(db_.QueryRow(ctx, "SELECT claim_key FROM pending_ops WHERE id=?", next->ID).Scan(newClaim));
  EXPECT_EQ(oldClaim, std::nullopt);
  EXPECT_EQ(newClaim, "trash-empty:tenant:5");
  for (auto& s : servers)
    if (auto done = s->TrashEmptyDone(next->ID)) done->Wait();
  waitFinished(next->ID);
}

TEST_F(TrashEmptyTest, CancelledOrResumedAfterARestart) {
  startRunner();
  auto cancelled = svc->SubmitTrashEmpty(ctx, {0, 0, std::nullopt, ""});
  ASSERT_TRUE(cancelled);
  waitFor(cancelled->ID, [](const Op& o) { return o.Status == StatusRunning; });
  ASSERT_TRUE(svc->Cancel(ctx, cancelled->ID));
  Op c = waitFinished(cancelled->ID);
  EXPECT_EQ(c.Status, StatusCancelled);
  EXPECT_EQ(c.Done, 4);
  EXPECT_EQ(c.Summary, "Emptying the trash was stopped after 4 items; the rest is still in the trash.");

  // A shutdown mid-sweep keeps the row and its counts; the next start
  // resumes it and counts on.
  auto cut = svc->SubmitTrashEmpty(ctx, {0, 0, std::nullopt, ""});
  ASSERT_TRUE(cut);
  waitFor(cut->ID, [](const Op& o) { return o.Status == StatusRunning; });
  stopRunner();
  auto kept = svc->Get(ctx, cut->ID);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->Status, StatusRunning);
  EXPECT_EQ(kept->Done, 4);

  // The cut run purged 6 rows, 4 of them counted: 4 are left, and the
  // resumed run's count adds them to the 6 gone.
  makeService();
  emptier = std::make_shared<HeldEmptier>();
  emptier->released = true;
  emptier->tallied = 4;
  emptier->rows = 4;
  svc->SetTrashEmptier(emptier);
  ASSERT_TRUE(svc->Migrate(ctx));
  startRunner();
  Op resumed = waitFinished(cut->ID);
  EXPECT_EQ(resumed.Status, StatusOK);
  EXPECT_EQ(resumed.Done, 10);
  EXPECT_EQ(resumed.Total, 10);
}

}  // namespace
}  // namespace tavmo::ops::testing
