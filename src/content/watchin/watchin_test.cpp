#include "content/watchin/watchin.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include <nlohmann/json.hpp>

namespace {

using namespace tavmo;
using namespace std::chrono_literals;
using watchin::Handled;

const base::Sentinel kNoSyncer{"sync: no syncer for storage"};

// Records every hand-over; answers from a script.
class recorder final : public watchin::Rescanner {
 public:
  struct call {
    std::string what;
    int64_t storage;
    std::vector<std::string> folders;
    std::chrono::steady_clock::time_point at;
  };
  std::function<Handled(const call&)> answer;
  // The clock a hand-over's moment is read from (the steady clock unset).
  std::function<watchin::Inbox::SteadyTime()> clock;

  Handled ExternalChanges(const base::Context&, int64_t id, const std::vector<std::string>& f) override {
    return record({"changes", id, f, now()});
  }
  Handled ExternalResync(const base::Context&, int64_t id, const std::vector<std::string>& f) override {
    return record({"resync", id, f, now()});
  }
  std::vector<call> calls() {
    std::lock_guard l(mu);
    return log;
  }
  bool waitFor(size_t n, base::Duration limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (calls().size() >= n) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

 private:
  watchin::Inbox::SteadyTime now() const { return clock ? clock() : std::chrono::steady_clock::now(); }
  Handled record(call c) {
    {
      std::lock_guard l(mu);
      log.push_back(c);
    }
    return answer ? answer(c) : Handled{};
  }
  std::mutex mu;
  std::vector<call> log;
};

std::unique_ptr<watchin::Inbox> inbox(std::shared_ptr<recorder> r) {
  auto in = std::make_unique<watchin::Inbox>(r);
  in->Quiet = base::milliseconds(200);
  in->MaxWait = base::milliseconds(1000);
  in->RetryAfter = base::milliseconds(300);
  in->Gone = [](const base::Error& e) { return base::Is(e, kNoSyncer); };
  return in;
}

double after(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// A clock the test moves by hand, for the inbox and its recorder: when a
// batch is handed over then depends on the reports' moments alone, not on
// how promptly a loaded machine schedules the reporting thread.
class handClock {
 public:
  watchin::Inbox::SteadyTime now() const { return start_ + std::chrono::milliseconds(ms_.load()); }
  void set(int64_t ms) { ms_ = ms; }
  // Milliseconds from the start to t.
  int64_t at(watchin::Inbox::SteadyTime t) const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t - start_).count();
  }
  std::function<watchin::Inbox::SteadyTime()> fn() const {
    return [this] { return now(); };
  }

 private:
  watchin::Inbox::SteadyTime start_ = std::chrono::steady_clock::now();
  std::atomic<int64_t> ms_{0};
};

TEST(WatchAgents, NoteCountsAndDuplicates) {
  watchin::Agents a;
  base::Time t = base::FromUnixSeconds(1700000000);
  a.Clock = [&] { return t; };
  watchproto::Report r;
  r.Agent.ID = "ag";
  r.Seq = 5;
  r.Folders = {"/a", "/b"};
  r.Subtrees = {"/c"};
  EXPECT_FALSE(a.Note(1, r));
  EXPECT_TRUE(a.Note(1, r));  // same agent, same number
  r.Resync = true;
  r.Seq = 6;
  t += base::seconds(10);
  EXPECT_FALSE(a.Note(1, r));
  auto s = a.Get(1);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Reports, 3);
  EXPECT_EQ(s->Folders, 6);
  EXPECT_EQ(s->Seq, 6u);
  EXPECT_EQ(s->Resyncs, 1);
  EXPECT_EQ(nlohmann::json(*s)["last_resync_at"], "2023-11-14T22:13:30Z");
  // Unnumbered reports always count; another agent on the key is new.
  r.Seq = 0;
  EXPECT_FALSE(a.Note(2, r));
  EXPECT_FALSE(a.Note(2, r));
  r.Seq = 6;
  r.Agent.ID = "other";
  EXPECT_FALSE(a.Note(1, r));
  a.Forget(1);
  EXPECT_FALSE(a.Get(1));
  EXPECT_FALSE(nlohmann::json(watchin::AgentStatus{}).contains("last_resync_at"));
}

TEST(WatchInbox, BatchesAfterQuietAndAtTheLatest) {
  handClock clock;
  auto r = std::make_shared<recorder>();
  r->clock = clock.fn();
  auto in = inbox(r);
  in->Clock = clock.fn();
  // Five reports 100 ms apart, then the clock stands still: nothing is
  // handed over before the quiet time after the last report has passed.
  for (int i = 0; i < 5; i++) {
    clock.set(i * 100);
    in->Add(7, {"/f" + std::to_string(i)}, {});
  }
  EXPECT_EQ(in->Pending(7), 5);
  EXPECT_TRUE(r->calls().empty());
  // 200 ms after the last: one batch of all five, at that moment.
  clock.set(600);
  ASSERT_TRUE(r->waitFor(1, 3s));
  auto c = r->calls();
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].what, "changes");
  EXPECT_EQ(c[0].folders, (std::vector<std::string>{"/f0", "/f1", "/f2", "/f3", "/f4"}));
  EXPECT_EQ(clock.at(c[0].at), 600);

  // Steady reports every 100 ms never leave the quiet time: the batch is
  // handed over at MaxWait (1 s) after the first.
  handClock steady;
  auto r2 = std::make_shared<recorder>();
  r2->clock = steady.fn();
  auto in2 = inbox(r2);
  in2->Clock = steady.fn();
  for (int i = 0; i < 10; i++) {
    steady.set(i * 100);
    in2->Add(8, {"/s"}, {});
  }
  EXPECT_TRUE(r2->calls().empty());
  steady.set(1000);
  in2->Add(8, {"/s"}, {});
  ASSERT_TRUE(r2->waitFor(1, 3s));
  auto c2 = r2->calls();
  EXPECT_EQ(c2[0].folders, std::vector<std::string>{"/s"});
  EXPECT_EQ(steady.at(c2[0].at), 1000);
}

TEST(WatchInbox, CollapsingLeftOversAndGoneStorages) {
  auto r = std::make_shared<recorder>();
  auto in = inbox(r);
  in->MaxPending = 100;
  std::vector<std::string> many;
  for (int i = 0; i < 150; i++) many.push_back("/d" + std::to_string(i));
  in->Add(1, many, {});
  EXPECT_EQ(in->Pending(1), 1);
  in->Add(2, {"/x"}, {"/a", "/"});
  EXPECT_EQ(in->Pending(2), 2);  // "/" alone, the changed folder stays
  ASSERT_TRUE(r->waitFor(3, 3s));
  std::map<std::string, std::vector<std::string>> got;
  for (const auto& c : r->calls()) got[std::to_string(c.storage) + c.what] = c.folders;
  EXPECT_EQ(got["1resync"], std::vector<std::string>{"/"});
  EXPECT_FALSE(got.contains("1changes"));
  EXPECT_EQ(got["2resync"], std::vector<std::string>{"/"});
  EXPECT_EQ(got["2changes"], std::vector<std::string>{"/x"});

  // A scan holds the storage: the batch comes again after RetryAfter,
  // merged with what came meanwhile.
  auto busy = std::make_shared<recorder>();
  std::atomic<int> n{0};
  busy->answer = [&](const recorder::call& c) { return n++ == 0 ? Handled{c.folders, std::nullopt} : Handled{}; };
  auto in2 = inbox(busy);
  in2->Add(3, {"/a", "/b"}, {});
  ASSERT_TRUE(busy->waitFor(1, 3s));
  in2->Add(3, {"/c"}, {});
  ASSERT_TRUE(busy->waitFor(2, 3s));
  auto c = busy->calls();
  EXPECT_EQ(c[1].folders, (std::vector<std::string>{"/a", "/b", "/c"}));
  EXPECT_GE(after(c[0].at, c[1].at), 0.28);

  // No sync loop: the batch is dropped and the task ends.
  auto gone = std::make_shared<recorder>();
  gone->answer = [](const recorder::call& c) { return Handled{c.folders, base::Error(kNoSyncer)}; };
  auto in3 = inbox(gone);
  in3->Add(4, {"/a"}, {"/b"});
  ASSERT_TRUE(gone->waitFor(1, 3s));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(gone->calls().size(), 1u);  // the resync said gone; no changes hand-over, no retry
  EXPECT_EQ(in3->Pending(4), 0);
}

}  // namespace
