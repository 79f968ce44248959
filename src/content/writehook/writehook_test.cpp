#include "content/writehook/writehook.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "signin/auth/user.h"

namespace tavmo::writehook {
namespace {

class HookRecordingService : public notify::Service {
 public:
  base::Result<int64_t> Send(const base::Context&, const notify::Event& e) override {
    std::lock_guard lk(mu);
    events.push_back(e);
    return static_cast<int64_t>(events.size());
  }
  std::vector<notify::Event> Take() {
    std::lock_guard lk(mu);
    return events;
  }
  std::mutex mu;
  std::vector<notify::Event> events;
};

struct HookFixture : ::testing::Test {
  jobpool::Pool pool{"test", 2, 64};
  base::CapturedLog captured;
  Hooks hooks{&pool, captured.TextLogger()};
  std::shared_ptr<HookRecordingService> svc = std::make_shared<HookRecordingService>();
  std::vector<std::string> calls;
  base::Context ctx = base::Background();

  model::Node file(int64_t id = 7) {
    model::Node n;
    n.ID = id;
    n.Type = "file";
    n.Path = "/docs/a.txt";
    n.Name = "a.txt";
    n.Size = 12;
    return n;
  }
  std::vector<notify::Event> sent() {
    pool.Drain();
    return svc->Take();
  }
};

TEST_F(HookFixture, WrittenFileRunsObserversSendsTheEventAndScans) {
  hooks.Configure(svc, [&](const base::Context&, const model::Node& n) { calls.push_back("scan " + n.Name); });
  hooks.ConfigureSaveScan([&](const base::Context&, const model::Node&) { calls.push_back("save-scan"); });
  hooks.ConfigureAfterWrite([&](const base::Context&, int64_t, const model::Node&, const std::string& origin,
                                bool replaced) { calls.push_back("after " + origin + (replaced ? " r" : " c")); });
  hooks.ObserveWrites("boom", [&](auto&&...) -> void { throw std::runtime_error("observer broke"); });
  hooks.ObserveWrites("e2e.tve-header", [&](auto&&...) { calls.push_back("observer"); });

  model::Node n = file();
  hooks.OnFileWritten(ctx, 3, &n, "dav", Replaced, {{{"origin", "x"}, {"k", 1}}});
  auto events = sent();
  ASSERT_EQ(events.size(), 1u);
  const auto& e = events[0];
  EXPECT_EQ(e.Event, "file.updated");
  EXPECT_EQ(e.Severity, "info");
  EXPECT_EQ(e.Body, "/docs/a.txt");
  EXPECT_EQ(*e.Meta, (nlohmann::json{{"origin", "dav"}, {"k", 1}}));
  ASSERT_TRUE(e.Node && e.Target);
  EXPECT_EQ(e.Node->StorageID, 3);
  EXPECT_EQ(e.Node->Size, 12);
  EXPECT_EQ(e.Target->Kind, "file");
  EXPECT_EQ(e.Target->Path, "docs/a.txt");
  EXPECT_FALSE(e.Actor);
  EXPECT_EQ(calls, (std::vector<std::string>{"observer", "after dav r", "scan a.txt"}));
  EXPECT_NE(captured.Text().find("writehook: observer panic"), std::string::npos);
  EXPECT_NE(captured.Text().find("observer=boom"), std::string::npos);

  // A saved file uses only the after-save scan; an empty origin keeps the
  // caller's; a node without id is announced but not scanned.
  calls.clear();
  hooks.OnFileSaved(ctx, 3, &n, "", Created, {{{"origin", "x"}}});
  model::Node unsaved = file(0);
  hooks.OnFileWritten(ctx, 3, &unsaved, "dav", Created);
  events = sent();
  ASSERT_EQ(events.size(), 3u);
  // The two sends run on the pool's threads, in either order.
  EXPECT_EQ(events[1].Event, "file.uploaded");
  EXPECT_EQ(events[2].Event, "file.uploaded");
  std::vector<nlohmann::json> metas{*events[1].Meta, *events[2].Meta};
  EXPECT_TRUE(std::count(metas.begin(), metas.end(), nlohmann::json{{"origin", "x"}}) == 1 &&
              std::count(metas.begin(), metas.end(), nlohmann::json{{"origin", "dav"}}) == 1)
      << metas[0] << " " << metas[1];
  EXPECT_EQ(calls, (std::vector<std::string>{"observer", "after  c", "save-scan", "observer", "after dav c"}));

  // Folders produce nothing at all.
  calls.clear();
  model::Node dir = file();
  dir.Type = "dir";
  hooks.OnFileWritten(ctx, 3, &dir, "dav", Created);
  hooks.OnFileWrittenWithoutNotification(ctx, &dir);
  EXPECT_EQ(sent().size(), 3u);
  EXPECT_TRUE(calls.empty());

  // Without notification: only the antivirus hook.
  hooks.OnFileWrittenWithoutNotification(ctx, &n);
  EXPECT_EQ(sent().size(), 3u);
  EXPECT_EQ(calls, (std::vector<std::string>{"scan a.txt"}));
}

// A door's meta on the context reaches the events of the writes made under
// it; the meta the event is raised with wins over it.
TEST_F(HookFixture, TheWriteMetaOfTheContextJoinsTheEvent) {
  hooks.Configure(svc, nullptr);
  model::Node n = file();
  base::Context told = WithWriteMeta(ctx, {{"restored_version_id", 9}, {"k", "door"}});
  hooks.OnFileWritten(told, 3, &n, "manager", Replaced, {{{"k", "call"}}});
  auto events = sent();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(*events[0].Meta, (nlohmann::json{{"restored_version_id", 9}, {"k", "call"}, {"origin", "manager"}}));
}

TEST_F(HookFixture, ObserversAreReplacedByNameAndMoveToTheEnd) {
  hooks.ObserveWrites("e2e.tve-header", [&](auto&&...) { calls.push_back("first"); });
  hooks.ObserveWrites("other", [&](auto&&...) { calls.push_back("other"); });
  hooks.ObserveWrites("e2e.tve-header", [&](auto&&...) { calls.push_back("second"); });
  model::Node n = file();
  hooks.EmitWritten(ctx, 1, &n, "sftp", Created);
  EXPECT_EQ(calls, (std::vector<std::string>{"other", "second"}));
  calls.clear();
  hooks.ObserveWrites("e2e.tve-header", nullptr);
  hooks.EmitWritten(ctx, 1, &n, "sftp", Created);
  EXPECT_EQ(calls, (std::vector<std::string>{"other"}));
}

TEST_F(HookFixture, PerRecipientEventsKeepWebhooksToTheFirst) {
  hooks.Configure(svc, nullptr);
  int after = 0, observed = 0;
  hooks.ConfigureAfterWrite([&](auto&&...) { ++after; });
  hooks.ObserveWrites("o", [&](auto&&...) { ++observed; });
  model::Node n = file();
  hooks.EmitWrittenFor(ctx, 1, &n, "onlyoffice", Replaced, {11, 12, 13});
  auto events = sent();
  ASSERT_EQ(events.size(), 3u);
  std::vector<std::pair<int64_t, bool>> got;
  for (const auto& e : events) {
    ASSERT_TRUE(e.UserID && e.Actor);
    EXPECT_EQ(*e.UserID, e.Actor->ID);
    got.emplace_back(*e.UserID, e.NoWebhook);
  }
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::pair<int64_t, bool>>{{11, false}, {12, true}, {13, true}}));
  EXPECT_EQ(after, 1);
  EXPECT_EQ(observed, 1);
}

TEST_F(HookFixture, OtherEventsAndTheirTargets) {
  hooks.Configure(svc, nullptr);
  hooks.OnFileMoved(ctx, 2, "/a/x.txt", "/b/y.txt", "y.txt", "dav");
  hooks.OnFileTrashed(ctx, 2, "/a/x.txt", "x.txt", "/.tavmo-trash/x.txt", "dav");
  hooks.OnFileDeleted(ctx, 2, "/a/x.txt", "x.txt", "dav");
  hooks.OnFileDeleted(ctx, 2, "/x.txt", "x.txt", "dav");
  hooks.OnUploadFailed(ctx, 2, 0, "/a/x.txt", "x.txt", "manager", "disk full");
  model::User u;
  u.ID = 5;
  u.Email = "e@example.test";
  hooks.OnUploadFailed(auth::WithUser(ctx, u), 2, 0, "/a/x.txt", "x.txt", "manager", "disk full");
  auto events = sent();
  ASSERT_EQ(events.size(), 6u);
  std::sort(events.begin(), events.end(), [](const auto& a, const auto& b) {
    return std::tie(a.Event, a.Body, a.UserID) < std::tie(b.Event, b.Body, b.UserID);
  });
  struct Want {
    std::string event, body, kind, path;
    nlohmann::json meta;
  };
  std::vector<Want> want = {
      {"file.deleted", "/a/x.txt", "dir", "a", {{"origin", "dav"}}},
      {"file.deleted", "/x.txt", "dir", "", {{"origin", "dav"}}},
      {"file.moved", "/b/y.txt", "file", "b/y.txt", {{"origin", "dav"}, {"from", "/a/x.txt"}, {"to", "/b/y.txt"}}},
      {"file.trashed", "/a/x.txt", "trash", "a/x.txt", {{"origin", "dav"}, {"trash_path", "/.tavmo-trash/x.txt"}}},
      {"file.upload_failed", "/a/x.txt", "dir", "a", {{"origin", "manager"}, {"reason", "disk full"}}},
      {"file.upload_failed", "/a/x.txt", "dir", "a", {{"origin", "manager"}, {"reason", "disk full"}}},
  };
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].event + " " + want[i].body);
    EXPECT_EQ(events[i].Event, want[i].event);
    EXPECT_EQ(events[i].Body, want[i].body);
    EXPECT_EQ(events[i].Target->Kind, want[i].kind);
    EXPECT_EQ(events[i].Target->Path, want[i].path);
    EXPECT_EQ(*events[i].Meta, want[i].meta);
    EXPECT_EQ(events[i].Node->Size, 0);
  }
  EXPECT_EQ(events[2].Node->Name, "y.txt");
  EXPECT_EQ(events[4].Severity, "error");
  EXPECT_FALSE(events[4].Actor);
  EXPECT_FALSE(events[4].UserID);
  ASSERT_TRUE(events[5].Actor);
  EXPECT_EQ(events[5].Actor->Email, "e@example.test");
  EXPECT_EQ(events[5].UserID, 5);
}

TEST_F(HookFixture, NoServiceDropsEventsButHooksRunAndTheGuardAnswers) {
  int scans = 0;
  hooks.Configure(nullptr, [&](auto&&...) { ++scans; });
  model::Node n = file();
  hooks.OnFileWritten(ctx, 1, &n, "s3", Created);
  EXPECT_EQ(scans, 1);
  EXPECT_FALSE(hooks.OverwriteGuarded());
  EXPECT_TRUE(hooks.BeforeOverwrite(ctx, 1, "a"));
  hooks.ConfigureOverwriteGuard([](const base::Context&, int64_t, std::string_view p) -> base::Result<Hold> {
    return base::Fail(base::Errorf("cannot keep {}", p));
  });
  ASSERT_TRUE(hooks.OverwriteGuarded());
  auto st = hooks.BeforeOverwrite(ctx, 1, "a");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "cannot keep a");
}

// A hold lets go once: at Release, at its end, or in the one it was moved
// to; an assignment lets go of what the target held first.
TEST(Hold, LetsGoOnceOnEveryWayOut) {
  int released = 0;
  auto counting = [&] { return Hold([&] { ++released; }); };
  {
    Hold h = counting();
    EXPECT_TRUE(h.Held());
    h.Release();
    EXPECT_FALSE(h.Held());
    h.Release();
  }
  EXPECT_EQ(released, 1);
  {
    Hold a = counting();
    Hold b(std::move(a));
    EXPECT_FALSE(a.Held());  // NOLINT(bugprone-use-after-move): a moved-from hold is empty
    EXPECT_EQ(released, 1);
  }
  EXPECT_EQ(released, 2);
  {
    Hold a = counting(), b = counting();
    a = std::move(b);
    EXPECT_EQ(released, 3);
    a = Hold();
    EXPECT_EQ(released, 4);
  }
  EXPECT_EQ(released, 4);
}

// Without a given pool each Hooks owns one: events are sent on it, and
// destroying the object delivers what is queued before its workers go.
TEST(HooksPool, WithoutAGivenPoolTheObjectOwnsOneAndDrainsItWhenItGoes) {
  jobpool::Pool given{"given", 1, 8};
  Hooks withPool{&given};
  EXPECT_EQ(&withPool.Tasks(), &given);

  auto svc = std::make_shared<HookRecordingService>();
  model::Node n;
  n.ID = 3;
  n.Type = "file";
  n.Path = "/a.txt";
  n.Name = "a.txt";
  {
    Hooks a, b;
    EXPECT_EQ(&a.Tasks(), &a.Tasks());
    EXPECT_NE(&a.Tasks(), &b.Tasks());
    a.Configure(svc, nullptr);
    for (int i = 0; i < 20; ++i) a.OnFileWritten(base::Background(), 1, &n, "manager", Created);
  }
  EXPECT_EQ(svc->Take().size(), 20u);
}

}  // namespace
}  // namespace tavmo::writehook
