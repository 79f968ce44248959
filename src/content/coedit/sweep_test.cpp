// The sweep: silent members leave, idle sessions are forgotten at their
// time, with their blobs.
#include <gtest/gtest.h>

#include <thread>

#include "content/coedit/relay_fixture.h"

namespace tavmo::coedit {
namespace {

using testing::LetterBody;
using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

class CoEditSweepTest : public testing::CoEditFixture {};

TEST_F(CoEditSweepTest, AMemberUnseenForTheMemberTimeIsDroppedAsTimedOut) {
  std::vector<Departure> departed;
  auto r = MakeRelay(nullptr, [&](Options& o) {
    o.OnDeparture = [&](const base::Context&, const Departure& d) { departed.push_back(d); };
  });
  Hello h = Ready(*r);
  ASSERT_TRUE(r->Open(ctx, Req(), Who(2)));
  auto w = r->Watch(h.SID, "c2");
  Advance(seconds(30));
  ASSERT_TRUE(r->Touch(ctx, h.SID, "c1"));
  Advance(seconds(16));  // c2 unseen for 46 s, c1 for 16 s
  EXPECT_TRUE(r->Sweep(ctx).empty());
  ASSERT_TRUE(r->GetMember(ctx, h.SID, "c1"));
  EXPECT_TRUE(base::Is(r->GetMember(ctx, h.SID, "c2").error(), kErrNotMember));
  auto last = r->Entries(ctx, h.SID, 0, 0).value().back();
  EXPECT_EQ(last.Kind, "leave");
  EXPECT_EQ(last.Client, "c2");
  ASSERT_EQ(departed.size(), 1u);
  EXPECT_EQ(departed[0].Reason, "timeout");
  EXPECT_EQ(w->Ended(), std::optional<std::string>("timeout"));
  // A second sweep, as another server's would be, finds nothing to do.
  EXPECT_TRUE(r->Sweep(ctx).empty());
  EXPECT_EQ(departed.size(), 1u);
}

TEST_F(CoEditSweepTest, EmptySessionsAreForgottenAfterTheirIdleTime) {
  auto r = MakeRelay();
  // Never ready: a folder-mode session whose key never came, with a base.
  OpenRequest never = Req("/never.txt", kModeFolder);
  auto n = r->Open(ctx, never, Who(1));
  ASSERT_TRUE(n);
  LetterBody base(10);
  ASSERT_TRUE(r->PutBlob(ctx, n->SID, "c1", "base", base));
  ASSERT_TRUE(r->Leave(ctx, n->SID, "c1", "left"));
  // Fully saved, and with unsaved changes.
  Hello saved = Ready(*r, Req("/saved.txt"));
  ASSERT_TRUE(r->Saved(ctx, saved.SID, "c1", saved.Head, "sig"));
  ASSERT_TRUE(r->Leave(ctx, saved.SID, "c1", "left"));
  Hello unsaved = Ready(*r, Req("/unsaved.txt"));
  ASSERT_TRUE(r->Lease(ctx, unsaved.SID, "c1", "acquire", 0).value());
  ASSERT_TRUE(r->Append(ctx, unsaved.SID, "c1", "changes", unsaved.Head, 1, "x"));
  ASSERT_TRUE(r->Leave(ctx, unsaved.SID, "c1", "left"));
  auto watch_never = r->Watch(n->SID, "c1");

  struct mark {
    std::chrono::milliseconds after;  // since the start
    std::vector<std::string> gone;
  };
  const std::vector<mark> marks = {
      {minutes(9) + seconds(59), {}},
      {minutes(10), {n->SID}},
      {minutes(59), {}},
      {hours(1), {saved.SID}},
      {hours(24 * 30) - seconds(1), {}},
      {hours(24 * 30), {unsaved.SID}},
  };
  milliseconds at{0};
  for (const auto& m : marks) {
    Advance(m.after - at);
    at = m.after;
    EXPECT_EQ(r->Sweep(ctx), m.gone) << "at " << m.after.count() << " ms";
  }
  EXPECT_FALSE(std::filesystem::exists(r->SessionDir(n->SID)));
  EXPECT_EQ(watch_never->Ended(), std::optional<std::string>("closed"));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM coedit_sessions"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM coedit_entries WHERE sid = '" + unsaved.SID + "'"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM coedit_blobs WHERE sid = '" + saved.SID + "'"), 0);
}

TEST_F(CoEditSweepTest, RunSweepsUntilItsContextEnds) {
  auto r = MakeRelay();
  auto [rctx, cancel] = base::WithCancel(ctx);
  auto started = std::chrono::steady_clock::now();
  std::thread runner([&, c = rctx] { r->Run(c); });
  std::this_thread::sleep_for(milliseconds(30));
  cancel();
  runner.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, seconds(10)) << "Run waited past its context";
}

}  // namespace
}  // namespace tavmo::coedit
