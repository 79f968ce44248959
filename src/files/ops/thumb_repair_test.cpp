#include <condition_variable>

#include "files/ops/ops_fixture_test.h"
#include "kit/tenant/tenant.h"

namespace tavmo::ops::testing {
namespace {

// A repairer that holds each run until released (or its context ends,
// after 3 processed), then reports the scripted outcome.
struct HeldRepairer final : ThumbRepairer {
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  ThumbRepairOutcome outcome;
  std::vector<ThumbRepairJob> jobs;

  base::Result<int64_t> CountRepair(const base::Context&, const ThumbRepairJob&) override { return 12; }
  ThumbRepairOutcome RunRepair(const base::Context& ctx, const ThumbRepairJob& job,
                               const std::function<void(const ThumbRepairCounts&)>& progress) override {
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
      ThumbRepairCounts part{3, 3, 0, 0, {}};
      progress(part);
      return {part, ctx.Err().error()};
    }
    progress(outcome.Counts);
    return outcome;
  }
  void release() {
    std::lock_guard<std::mutex> l(mu);
    released = true;
    cv.notify_all();
  }
};

TEST(ThumbParams, EncodeAndDecode) {
  EXPECT_EQ(encodeThumbParams({"fix", "/photos", db::IDs{3, 7}, {}}),
            (std::vector<std::string>{"mode=fix", "path=/photos", "reach=3,7"}));
  EXPECT_EQ(encodeThumbParams({"rebuild", "", std::nullopt, {}}), (std::vector<std::string>{"mode=rebuild", "path="}));
  EXPECT_EQ(encodeThumbParams({"fix", "", db::IDs{}, {{5, "c1"}, {7, ""}}}),
            (std::vector<std::string>{"mode=fix", "path=", "reach=", "refused=5:c1,7:"}));
  auto back = decodeThumbParams({"mode=fix", "path=/a", "refused=5:c1,x:y,7"});
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->Refused, (std::vector<ThumbRefusal>{{5, "c1"}, {7, ""}}));
  EXPECT_EQ(back->Reach, std::nullopt);
  auto empty = decodeThumbParams({"mode=rebuild", "reach="});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->Reach, db::OptIDs{db::IDs{}});
  struct Bad {
    std::vector<std::string> raw;
    std::string err;
  } bad[] = {
      {{"mode"}, "ops: thumb-repair: bad parameter \"mode\""},
      {{"mode=Fix"}, "ops: thumb-repair: bad mode \"Fix\""},
      {{"mode=fix", "reach=1,x"}, "ops: thumb-repair: bad reach \"1,x\""},
      {{"mode=fix", "who=me"}, "ops: thumb-repair: unknown parameter \"who\""},
      {{"path=/a"}, "ops: thumb-repair: no mode"},
  };
  for (const auto& b : bad) {
    auto got = decodeThumbParams(b.raw);
    ASSERT_FALSE(got) << b.err;
    EXPECT_EQ(got.error().message(), b.err);
  }
}

class ThumbRepairTest : public OpsTest {
 protected:
  void SetUp() override {
    OpsTest::SetUp();
    repairer = std::make_shared<HeldRepairer>();
    svc->SetThumbRepairer(repairer);
  }
  Op finishWith(ThumbRepairCounts counts, std::optional<base::Error> err = std::nullopt) {
    repairer = std::make_shared<HeldRepairer>();
    repairer->released = true;
    repairer->outcome = {std::move(counts), std::move(err)};
    svc->SetThumbRepairer(repairer);
    auto op = svc->SubmitThumbRepair(ctx, 0, "", "fix", std::nullopt, "");
    EXPECT_TRUE(op) << op.error().message();
    return op ? waitFinished(op->ID) : Op{};
  }
  std::shared_ptr<HeldRepairer> repairer;
};

TEST_F(ThumbRepairTest, SubmissionsAndFinalStatuses) {
  for (auto mode : {"Fix", ""}) {
    auto bad = svc->SubmitThumbRepair(ctx, 0, "", mode, std::nullopt, "");
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().message().starts_with("ops: thumb-repair: bad mode")) << bad.error().message();
  }
  auto first = svc->SubmitThumbRepair(ctx, 4, "/photos", "rebuild", db::IDs{4}, "tenant:7");
  ASSERT_TRUE(first) << first.error().message();
  auto busy = svc->SubmitThumbRepair(ctx, 0, "", "fix", std::nullopt, "tenant:7");
  ASSERT_FALSE(busy);
  EXPECT_TRUE(base::Is(busy.error(), ErrThumbBusy));
  ASSERT_NE(base::As<Op>(busy.error()), nullptr);
  EXPECT_EQ(base::As<Op>(busy.error())->ID, first->ID);
  auto args = ThumbRepairOf(*base::As<Op>(busy.error()));
  EXPECT_TRUE(args.ok);
  EXPECT_EQ(args.Job.Mode, "rebuild");
  EXPECT_EQ(args.Job.Path, "/photos");
  EXPECT_EQ(args.Job.StorageID, 4);
  EXPECT_EQ(args.Job.Reach, db::OptIDs{db::IDs{4}});
  EXPECT_EQ(args.Tenant, "tenant:7");
  auto other = svc->SubmitThumbRepair(ctx, 0, "", "fix", std::nullopt, "tenant:8");
  ASSERT_TRUE(other) << other.error().message();
  auto done = svc->ThumbRepairDone(first->ID);
  ASSERT_NE(done, nullptr);
  repairer->outcome = {{10, 8, 2, 0, {}}, std::nullopt};
  repairer->release();
  done->Wait();
  Op end = waitFinished(first->ID);
  EXPECT_EQ(end.Status, StatusPartial);
  EXPECT_EQ(end.Total, 12);
  EXPECT_EQ(end.Done, 10);
  EXPECT_EQ(end.Failed, 2);
  auto latest = svc->LatestThumbRepair(ctx, "tenant:7");
  ASSERT_TRUE(latest && *latest);
  EXPECT_EQ((*latest)->ID, first->ID);
  waitFinished(other->ID);

  struct statusCase {
    ThumbRepairCounts counts;
    std::optional<base::Error> err;
    std::string_view status;
    std::string error;
  };
  for (const auto& c : std::vector<statusCase>{
           {{2, 0, 2, 0, {}}, std::nullopt, StatusFailed, ""},
           {{5, 5, 0, 0, {}}, std::nullopt, StatusOK, ""},
           {{0, 0, 0, 0, {{9, "offline"}}}, std::nullopt, StatusFailed, ""},
           {{4, 4, 0, 0, {{9, "offline"}}}, base::Error("repairer broke"), StatusPartial, ""},
           {{1, 1, 0, 0, {}}, base::Error("repairer broke"), StatusFailed, "repairer broke"},
       }) {
    Op o = finishWith(c.counts, c.err);
    EXPECT_EQ(o.Status, c.status) << c.counts.Processed << " " << c.counts.Refused.size();
    EXPECT_EQ(o.Error, c.error);
    if (!c.counts.Refused.empty()) {
      EXPECT_EQ(ThumbRepairOf(o).Refused, c.counts.Refused);
    }
  }
}

TEST_F(ThumbRepairTest, CancelledOrRunAgainAfterARestart) {
  startRunner();
  auto cancelled = svc->SubmitThumbRepair(ctx, 0, "", "fix", db::IDs{}, "");
  ASSERT_TRUE(cancelled);
  waitFor(cancelled->ID, [](const Op& o) { return o.Status == StatusRunning; });
  ASSERT_TRUE(svc->Cancel(ctx, cancelled->ID));
  Op c = waitFinished(cancelled->ID);
  EXPECT_EQ(c.Status, StatusCancelled);
  EXPECT_EQ(c.Done, 3);
  EXPECT_EQ(ThumbRepairOf(c).Job.Reach, db::OptIDs{db::IDs{}});

  auto cut = svc->SubmitThumbRepair(ctx, 0, "", "fix", std::nullopt, "");
  ASSERT_TRUE(cut);
  waitFor(cut->ID, [](const Op& o) { return o.Status == StatusRunning; });
  stopRunner();
  auto kept = svc->Get(ctx, cut->ID);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->Status, StatusRunning);
  EXPECT_EQ(kept->Done, 3);

  makeService();
  repairer = std::make_shared<HeldRepairer>();
  repairer->released = true;
  repairer->outcome = {{12, 12, 0, 0, {}}, std::nullopt};
  svc->SetThumbRepairer(repairer);
  ASSERT_TRUE(svc->Migrate(ctx));
  startRunner();
  Op again = waitFinished(cut->ID);
  EXPECT_EQ(again.Status, StatusOK);
  EXPECT_EQ(again.Done, 12);
}

}  // namespace
}  // namespace tavmo::ops::testing
