// File events on their bounded pool: the fields filled from the request,
// a context that outlives the request, the queue bound with its count of
// drops, a stop that sends what is queued, and failures that stay in the
// log.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "httpapi/handlers/kit/file_events.h"
#include "signin/auth/user.h"

namespace tavmo::handlers::kit {
namespace {

// Records what it is sent; holds every Send while closed, fails or throws
// for the events named so.
class heldService final : public notify::Service {
 public:
  base::Result<int64_t> Send(const base::Context& ctx, const notify::Event& e) override {
    std::unique_lock lk(mu);
    ++entered;
    arrived.notify_all();
    gate.wait(lk, [&] { return open; });
    sent.push_back(e);
    cancelled.push_back(ctx.Done());
    const auto* u = auth::UserFrom(ctx);
    users.push_back(u ? u->ID : 0);
    if (e.Event == "fails") return base::Fail("catalogue locked");
    if (e.Event == "throws") throw std::runtime_error("bad meta");
    return int64_t(sent.size());
  }
  void Open() {
    {
      std::lock_guard lk(mu);
      open = true;
    }
    gate.notify_all();
  }

  std::mutex mu;
  std::condition_variable gate, arrived;
  bool open = true;
  int entered = 0;
  std::vector<notify::Event> sent;
  std::vector<bool> cancelled;
  std::vector<int64_t> users;
};

notify::Event named(std::string name) {
  notify::Event e;
  e.Event = std::move(name);
  return e;
}

TEST(FileEvents, TheRequestFillsSeverityActorAndOwnerWhereTheCallerLeftThemEmpty) {
  auto svc = std::make_shared<heldService>();
  base::CapturedLog log;
  FileEvents events(svc, 1, 10, log.TextLogger());
  model::User ann;
  ann.ID = 7;
  ann.Email = "ann@x.test";
  auto [req, cancel] = base::WithCancel(auth::WithUser(base::Background(), ann));

  events.Emit(base::Background(), named("share.created"));  // nobody signed in
  events.Emit(req, named("comment.added"));
  notify::Event owned = named("share.created");
  owned.UserID = 99;
  owned.Severity = "warning";
  events.Emit(req, owned);
  cancel();  // the request ends before its events are sent
  events.Emit(req, named("archive.created"));
  events.Stop();

  ASSERT_EQ(svc->sent.size(), 4u);
  EXPECT_EQ(svc->sent[0].Severity, "info");
  EXPECT_FALSE(svc->sent[0].Actor);
  EXPECT_FALSE(svc->sent[0].UserID) << "a broadcast row";
  EXPECT_EQ(svc->sent[1].Actor->ID, 7);
  EXPECT_EQ(svc->sent[1].Actor->Email, "ann@x.test");
  EXPECT_EQ(svc->sent[1].UserID, 7);
  EXPECT_EQ(svc->sent[2].UserID, 99) << "the caller's owner stays";
  EXPECT_EQ(svc->sent[2].Severity, "warning");
  EXPECT_EQ(svc->sent[2].Actor->ID, 7);
  EXPECT_EQ(svc->sent[3].UserID, 7);
  EXPECT_EQ(svc->cancelled, (std::vector<bool>{false, false, false, false}));
  EXPECT_EQ(svc->users, (std::vector<int64_t>{0, 7, 7, 7})) << "the request's values stay";
  EXPECT_EQ(log.Text(), "");
}

TEST(FileEvents, AFullQueueDropsAndCountsAndAStopSendsWhatIsQueued) {
  auto svc = std::make_shared<heldService>();
  svc->open = false;
  base::CapturedLog log;
  FileEvents events(svc, 2, 5, log.TextLogger());
  // Two are taken by the held workers, five wait, three find no room.
  for (int i = 0; i < 2; ++i) events.Emit(base::Background(), named("e" + std::to_string(i)));
  {
    std::unique_lock lk(svc->mu);
    ASSERT_TRUE(svc->arrived.wait_for(lk, std::chrono::seconds(10), [&] { return svc->entered == 2; }));
  }
  for (int i = 2; i < 10; ++i) events.Emit(base::Background(), named("e" + std::to_string(i)));
  EXPECT_EQ(events.Dropped(), 3);
  int64_t dropped = events.Dropped();
  svc->Open();
  events.Stop();
  EXPECT_EQ(int64_t(svc->sent.size()), 10 - dropped);
  EXPECT_NE(log.Text().find("notify: file event dropped, the queue is full"), std::string::npos) << log.Text();
  // After a stop nothing more is taken, and nothing is counted as dropped.
  events.Emit(base::Background(), named("late"));
  EXPECT_EQ(int64_t(svc->sent.size()), 10 - dropped);
  EXPECT_EQ(events.Dropped(), dropped);
}

TEST(FileEvents, FailuresAreLoggedAndTheWorkersGoOn) {
  auto svc = std::make_shared<heldService>();
  base::CapturedLog log;
  FileEvents events(svc, 1, 10, log.TextLogger());
  events.Emit(base::Background(), named("fails"));
  events.Emit(base::Background(), named("throws"));
  events.Emit(base::Background(), named("share.created"));
  events.Stop();
  EXPECT_EQ(svc->sent.size(), 3u);
  std::string text = log.Text();
  EXPECT_NE(text.find("notify: file event send"), std::string::npos) << text;
  EXPECT_NE(text.find("catalogue locked"), std::string::npos) << text;
  EXPECT_NE(text.find("notify: file event panic"), std::string::npos) << text;
  EXPECT_NE(text.find("bad meta"), std::string::npos) << text;

  // Without a service, and without process-wide events, emitting does
  // nothing and says nothing.
  base::CapturedLog quiet;
  FileEvents none(nullptr, 1, 1, quiet.TextLogger());
  none.Emit(base::Background(), named("share.created"));
  EmitFileEvent(base::Background(), named("share.created"));
  none.Stop();
  EXPECT_EQ(quiet.Text(), "");
}

}  // namespace
}  // namespace tavmo::handlers::kit
