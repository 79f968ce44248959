// The watcher hub of one process and the cursor writer for the others.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "catalogue/db/store_forwarding.h"
#include "content/coedit/relay_fixture.h"

namespace tavmo::coedit {
namespace {

// Counts the cursor rows written and keeps the last.
class cursorCounter final : public db::ForwardingStore {
 public:
  using ForwardingStore::ForwardingStore;
  base::Status PutCoEditCursor(const base::Context& ctx, const model::CoEditCursor& c) override {
    {
      std::lock_guard lk(mu);
      written.push_back(c);
    }
    if (fail) return base::Fail("disk I/O error");
    return ForwardingStore::PutCoEditCursor(ctx, c);
  }
  std::vector<model::CoEditCursor> Written() {
    std::lock_guard lk(mu);
    return written;
  }
  std::mutex mu;
  std::vector<model::CoEditCursor> written;
  std::atomic<bool> fail{false};
};

class CoEditWatchTest : public testing::CoEditFixture {
 protected:
  void SetUp() override {
    CoEditFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    counter = std::make_shared<cursorCounter>(store);
    manual = std::make_shared<realtime::ManualClock>();
    timers = std::make_shared<realtime::Scheduler>(manual);
    relay = MakeRelay(counter, [&](Options& o) { o.Timers = timers; });
  }
  // Moves both clocks: the relay's wall clock and the timers'.
  void Step(std::chrono::milliseconds d) {
    Advance(d);
    timers->Advance(d);
  }
  std::shared_ptr<cursorCounter> counter;
  std::shared_ptr<realtime::ManualClock> manual;
  std::shared_ptr<realtime::Scheduler> timers;
  std::shared_ptr<Relay> relay;
};

TEST_F(CoEditWatchTest, CursorsReachTheCatalogueAtMostTwiceASecondLastFrameWinning) {
  Hello h = Ready(*relay);
  ASSERT_TRUE(relay->SendEph(h.SID, "c1", 1, "frame one", 0));
  ASSERT_EQ(counter->Written().size(), 1u) << "the first frame is written at once";
  Step(std::chrono::milliseconds(40));
  ASSERT_TRUE(relay->SendEph(h.SID, "c1", 2, "frame two", 0));
  Step(std::chrono::milliseconds(50));
  ASSERT_TRUE(relay->SendEph(h.SID, "c1", 3, "frame three", 0));
  EXPECT_EQ(counter->Written().size(), 1u);
  EXPECT_EQ(timers->Pending(), 1u);
  Step(std::chrono::milliseconds(409));
  EXPECT_EQ(counter->Written().size(), 1u) << "not before 500 ms after the first write";
  Step(std::chrono::milliseconds(1));
  auto w = counter->Written();
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[1].CT, "frame three");
  EXPECT_EQ(w[1].Ctr, 3);
  Step(std::chrono::seconds(2));
  EXPECT_EQ(counter->Written().size(), 2u) << "nothing pending, nothing more written";

  // Other processes read the rows after a time.
  auto rows = relay->Cursors(ctx, h.SID, 0);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].CT, "frame three");
  EXPECT_EQ((*rows)[0].Client, "c1");
  EXPECT_TRUE(relay->Cursors(ctx, h.SID, (*rows)[0].AtMs)->empty());

  // A quiet member's next frame is written at once again; a failed write
  // does not fail the sender.
  counter->fail = true;
  ASSERT_TRUE(relay->SendEph(h.SID, "c1", 4, "frame four", 0));
  EXPECT_EQ(counter->Written().size(), 3u);

  // The frame size is bounded both ways.
  EXPECT_TRUE(base::Is(relay->SendEph(h.SID, "c1", 5, "", 0).error(), kErrTooLarge));
  EXPECT_TRUE(base::Is(relay->SendEph(h.SID, "c1", 5, std::string(65537, 'f'), 0).error(), kErrTooLarge));
  ASSERT_TRUE(relay->SendEph(h.SID, "c1", 5, std::string(65536, 'f'), 0));
}

TEST_F(CoEditWatchTest, ALeavingMembersPendingCursorIsNotWritten) {
  Hello h = Ready(*relay);
  ASSERT_TRUE(relay->Open(ctx, Req(), Who(2)));
  ASSERT_TRUE(relay->SendEph(h.SID, "c2", 1, "first", 0));
  ASSERT_TRUE(relay->SendEph(h.SID, "c2", 2, "second", 0));
  ASSERT_EQ(timers->Pending(), 1u);
  ASSERT_TRUE(relay->Leave(ctx, h.SID, "c2", "left"));
  EXPECT_EQ(timers->Pending(), 0u);
  Step(std::chrono::seconds(1));
  EXPECT_EQ(counter->Written().size(), 1u);
  EXPECT_TRUE(relay->Cursors(ctx, h.SID, 0)->empty()) << "the row went with the member";
}

TEST_F(CoEditWatchTest, WatchersHearOfTheirSessionWithoutEverBlockingTheRelay) {
  Hello h = Ready(*relay);
  ASSERT_TRUE(relay->Open(ctx, Req(), Who(2)));
  auto c1 = relay->Watch(h.SID, "c1");
  auto c2 = relay->Watch(h.SID, "c2");
  auto elsewhere = relay->Watch("0123456789abcdef0123456789abcdef", "c1");

  // Frames go to everyone but their sender, each in order.
  ASSERT_TRUE(relay->SendEph(h.SID, "c1", 1, "f1", 0));
  ASSERT_TRUE(relay->SendEph(h.SID, "c1", 2, "f2", 0));
  EXPECT_TRUE(c1->TakeEph().empty());
  auto got = c2->TakeEph();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].CT, "f1");
  EXPECT_EQ(got[1].Ctr, 2);
  EXPECT_TRUE(elsewhere->TakeEph().empty());

  // A watcher that does not read keeps 64 frames and drops the rest; the
  // others still get every frame.
  for (int i = 0; i < 70; ++i) ASSERT_TRUE(relay->SendEph(h.SID, "c2", 10 + i, "g", 0));
  auto kept = c1->TakeEph();
  ASSERT_EQ(kept.size(), 64u);
  EXPECT_EQ(kept.front().Ctr, 10);
  EXPECT_EQ(kept.back().Ctr, 73);
  ASSERT_TRUE(relay->SendEph(h.SID, "c2", 80, "g", 0));
  EXPECT_EQ(c1->TakeEph().size(), 1u);

  // Wake-ups coalesce: many appends, one pending wake-up.
  (void)c1->TakeNotify();
  ASSERT_TRUE(relay->Append(ctx, h.SID, "c1", "lock", 2, 1, "x"));
  ASSERT_TRUE(relay->Append(ctx, h.SID, "c1", "release", 3, 2, "x"));
  EXPECT_TRUE(c1->TakeNotify());
  EXPECT_FALSE(c1->TakeNotify());
  EXPECT_FALSE(elsewhere->TakeNotify());

  // A waiting socket wakes when an entry lands and when its context ends.
  std::atomic<bool> woke{false};
  std::thread waiter([&] { woke = c2->Wait(ctx, std::chrono::seconds(20)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  (void)c2->TakeNotify();
  ASSERT_TRUE(relay->Append(ctx, h.SID, "c1", "lock", 4, 3, "x"));
  waiter.join();
  EXPECT_TRUE(woke);
  (void)c2->TakeNotify();
  auto [cctx, cancel] = base::WithCancel(ctx);
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    cancel();
  });
  EXPECT_FALSE(c2->Wait(cctx, std::chrono::seconds(20)));
  canceller.join();

  // A member's end reaches its own watchers; a closed watcher hears
  // nothing more.
  ASSERT_TRUE(relay->Leave(ctx, h.SID, "c2", "revoked"));
  EXPECT_EQ(c2->Ended(), std::optional<std::string>("revoked"));
  EXPECT_FALSE(c1->Ended());
  (void)c1->TakeNotify();
  c1->Close();
  c1->Close();
  ASSERT_TRUE(relay->SendEph(h.SID, "c1", 100, "after", 0));
  ASSERT_TRUE(relay->Append(ctx, h.SID, "c1", "lock", 6, 4, "x"));
  EXPECT_FALSE(c1->TakeNotify());
  auto late = relay->Watch(h.SID, "c3");
  ASSERT_TRUE(relay->SendEph(h.SID, "c1", 101, "after", 0));
  EXPECT_EQ(late->TakeEph().size(), 1u);
}

}  // namespace
}  // namespace tavmo::coedit
