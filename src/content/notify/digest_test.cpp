#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "catalogue/db/sqlstore/store_fixture.h"
#include "catalogue/db/store.h"
#include "content/notify/compose.h"
#include "content/notify/service.h"

namespace tavmo::notify {
namespace {

using J = nlohmann::json;

// Mails the service handed over, in order.
struct mailbox {
  std::mutex mu;
  std::vector<std::pair<std::string, MailContent>> sent;  // address, content
  std::vector<std::pair<std::string, MailContent>> all() {
    std::lock_guard lock(mu);
    return sent;
  }
};

class DigestTest : public db::sqlstore::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (!store) return;
    main = MakeStorage("main");
    MakeNode(main.ID, "/Team", "dir");
    MakeNode(main.ID, "/Team/Secret", "dir");
    MakeNode(main.ID, "/Team/Secret/.tavmo-e2e.json");
    auto a = store->CreateUser(ctx, "ann@x.test", "", "user", "en", "UTC");
    ASSERT_TRUE(a) << a.error().message();
    ann = *a;
    Build({});
  }
  void TearDown() override {
    if (svc) svc->Stop();
    StoreTest::TearDown();
  }
  void Build(DigestConfig cfg, bool digests = true) {
    if (svc) svc->Stop();
    Options o;
    o.Store = store;
    o.Log = log.TextLogger();
    if (digests) o.Digest = cfg;
    o.Clock = [this] { return base::Now() + shift.load(); };
    o.Mail = [box = box](const base::Context&, const std::string&, const std::string& to, const MailContent& c) {
      std::lock_guard lock(box->mu);
      box->sent.emplace_back(to, c);
      return base::Ok();
    };
    svc = Notifications::New(std::move(o));
  }
  // Every known event held for everybody, told after window minutes.
  void HoldAll(int64_t window) {
    model::DigestPolicy p;
    p.WindowMinutes = window;
    p.Urgent = std::vector<std::string>{};
    ASSERT_TRUE(svc->SaveDigestPolicy(ctx, p));
  }
  // An event for ann about a file, with mail hints.
  Event Upload(std::string path, std::string event = "file.uploaded") {
    Event e;
    e.Event = std::move(event);
    e.Severity = "info";
    e.UserID = ann.ID;
    auto slash = path.rfind('/');
    e.Node = NodeRef{main.ID, path, path.substr(slash + 1), 3};
    e.Mail = {{"link", "https://files.test/f" + path}};
    return e;
  }
  int64_t Send(const Event& e) {
    auto id = svc->Send(ctx, e);
    EXPECT_TRUE(id) << id.error().message();
    return id.value_or(0);
  }
  int64_t Unread() {
    auto n = svc->UnreadCount(ctx, ann.ID, Bell::Member);
    EXPECT_TRUE(n) << n.error().message();
    return n.value_or(-1);
  }
  db::DigestMark State() {
    auto s = store->DigestState(ctx, ann.ID);
    EXPECT_TRUE(s && *s);
    return s && *s ? **s : db::DigestMark{};
  }
  // Every row, oldest first.
  std::vector<model::Notification> Rows() {
    model::BroadcastFilter f;
    auto page = store->ListNotifications(ctx, std::nullopt, false, {}, {}, f, 500, 0);
    EXPECT_TRUE(page);
    std::vector<model::Notification> rows = page ? page->Items : std::vector<model::Notification>{};
    std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.ID < b.ID; });
    return rows;
  }
  std::vector<model::Notification> Digests() {
    std::vector<model::Notification> out;
    for (auto& r : Rows())
      if (r.Event == "notification.digest") out.push_back(r);
    return out;
  }
  // Moves the rows' creation times back by the given minutes, as if they
  // had been stored that long ago.
  void Age(int64_t minutes) {
    Exec("UPDATE notifications SET created_at=datetime(created_at, ?)", "-" + std::to_string(minutes) + " minutes");
  }
  void Later(base::Duration d) { shift = shift.load() + d; }
  // Minutes pass for the stored rows and the service's clock alike.
  void PassWindow(int64_t minutes) {
    Age(minutes);
    Later(std::chrono::minutes(minutes));
  }

  base::CapturedLog log;
  model::Storage main;
  model::User ann;
  std::shared_ptr<mailbox> box = std::make_shared<mailbox>();
  std::atomic<base::Duration> shift{base::Duration::zero()};
  std::shared_ptr<Notifications> svc;
};

TEST_F(DigestTest, PoliciesAreKeptToTheWindowBoundsAndTheKnownEvents) {
  struct Case {
    const char* name;
    int64_t window;
    std::optional<std::vector<std::string>> urgent;
    int64_t storedWindow;
    std::optional<std::vector<std::string>> storedUrgent;  // none: every known event
  };
  const std::vector<Case> cases = {
      {"a zero window is one minute", 0, std::nullopt, 1, std::nullopt},
      {"forty minutes are fifteen", 40, std::nullopt, 15, std::nullopt},
      {"unknown names are dropped, the rest kept in order once", 5,
       std::vector<std::string>{" file.moved ", "nope", "drop.received", "file.moved"}, 5,
       std::vector<std::string>{"file.moved", "drop.received"}},
      {"a list of unknown names only is an empty list", 3, std::vector<std::string>{"nope", "also.not"}, 3,
       std::vector<std::string>{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    model::DigestPolicy p;
    p.Scope = 0;
    p.WindowMinutes = c.window;
    p.Urgent = c.urgent;
    auto saved = svc->SaveDigestPolicy(ctx, p);
    ASSERT_TRUE(saved) << saved.error().message();
    EXPECT_EQ(saved->WindowMinutes, c.storedWindow);
    EXPECT_EQ(saved->Urgent, c.storedUrgent.value_or(KnownEvents()));
    auto read = svc->DigestPolicy(ctx, 0);
    ASSERT_TRUE(read);
    EXPECT_TRUE(read->Found);
    EXPECT_EQ(read->Policy.Urgent, saved->Urgent);
  }
  auto tenant = svc->DigestPolicy(ctx, 77);
  ASSERT_TRUE(tenant);
  EXPECT_FALSE(tenant->Found);
  EXPECT_EQ(tenant->Policy.WindowMinutes, 1);
  EXPECT_EQ(tenant->Policy.Urgent, KnownEvents());
}

TEST_F(DigestTest, WithoutAPolicyEverythingIsToldAtOnce) {
  int64_t id = Send(Upload("/Team/a.txt"));
  ASSERT_GT(id, 0);
  svc->Wait();
  EXPECT_EQ(Unread(), 1);
  ASSERT_EQ(box->all().size(), 1u);
  EXPECT_FALSE(box->all()[0].second.Digest);
  EXPECT_EQ(box->all()[0].second.Event, "file.uploaded");
}

TEST_F(DigestTest, AHeldEventIsStoredButNeitherMailedNorUnreadAndItsWindowIsTheFirstOnes) {
  HoldAll(5);
  base::Time before = base::Now();
  int64_t first = Send(Upload("/Team/a.txt"));
  ASSERT_GT(first, 0);
  svc->Wait();
  EXPECT_TRUE(box->all().empty());
  EXPECT_EQ(Unread(), 0);
  db::DigestMark m = State();
  EXPECT_LT(m.ThroughID, first);
  ASSERT_TRUE(m.DueAt);
  EXPECT_GE(*m.DueAt, before + std::chrono::minutes(5) - base::seconds(1));
  EXPECT_LE(*m.DueAt, base::Now() + std::chrono::minutes(5) + base::seconds(1));
  // A later held event does not push the due time back.
  Later(std::chrono::minutes(1));
  Send(Upload("/Team/b.txt"));
  EXPECT_EQ(State().DueAt, m.DueAt);
  // The full list shows the held rows as read.
  auto page = svc->List(ctx, ann.ID, Bell::Member, false, 50, 0);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->Items.size(), 2u);
  for (const auto& r : page->Items) EXPECT_TRUE(r.ReadAt) << r.ID;
  auto unreadOnly = svc->List(ctx, ann.ID, Bell::Member, true, 50, 0);
  ASSERT_TRUE(unreadOnly);
  EXPECT_EQ(unreadOnly->Total, 0);
}

TEST_F(DigestTest, BroadcastsAndDigestsAreNeverHeld) {
  HoldAll(5);
  Event broadcast = Upload("/Team/a.txt", "file.infected");
  broadcast.UserID.reset();
  broadcast.Mail = nullptr;
  Send(broadcast);
  auto state = store->DigestState(ctx, ann.ID);
  ASSERT_TRUE(state);
  EXPECT_FALSE(*state) << "no digest state for a broadcast";
  Event digest;
  digest.Event = "notification.digest";
  digest.Severity = "info";
  digest.UserID = ann.ID;
  digest.Mail = {{"link", ""}};
  Send(digest);
  svc->Wait();
  EXPECT_EQ(box->all().size(), 1u) << "the digest event is mailed as any other";
}

TEST_F(DigestTest, APersonsOverridesWinOverThePolicyOnceForgotten) {
  // The policy holds moves only; the person also holds uploads and wants
  // moves at once.
  model::DigestPolicy p;
  p.WindowMinutes = 5;
  std::vector<std::string> urgent;
  for (const auto& e : KnownEvents())
    if (e != "file.moved") urgent.push_back(e);
  p.Urgent = urgent;
  ASSERT_TRUE(svc->SaveDigestPolicy(ctx, p));
  Send(Upload("/Team/a.txt"));
  Send(Upload("/Team/b.txt", "file.moved"));
  svc->Wait();
  ASSERT_EQ(box->all().size(), 1u);
  EXPECT_EQ(box->all()[0].second.Event, "file.uploaded");

  model::NotificationSettings s;
  s.UserID = ann.ID;
  s.InAppEnabled = true;
  s.UrgentOverridesRaw = J{{"file.uploaded", false}, {"file.moved", true}}.dump();
  ASSERT_TRUE(store->UpsertNotificationSettings(ctx, s));
  svc->ForgetDigest(ann.ID);
  Send(Upload("/Team/c.txt"));
  Send(Upload("/Team/d.txt", "file.moved"));
  svc->Wait();
  ASSERT_EQ(box->all().size(), 2u);
  EXPECT_EQ(box->all()[1].second.Event, "file.moved");

  auto view = svc->PersonDigest(ctx, ann.ID);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->WindowMinutes, 5);
  EXPECT_EQ(std::count(view->UrgentEvents.begin(), view->UrgentEvents.end(), "file.moved"), 1);
  EXPECT_EQ(std::count(view->UrgentEvents.begin(), view->UrgentEvents.end(), "file.uploaded"), 0);
  EXPECT_EQ(view->DefaultUrgent, urgent);
  EXPECT_EQ(view->Events, KnownEvents());
  EXPECT_EQ(view->AdminEvents.back(), "tenant_domain_restored");
}

TEST_F(DigestTest, SettingsThatCannotBeReadHoldNothingAndNameThePerson) {
  HoldAll(5);
  Exec("DROP TABLE notification_settings");
  Send(Upload("/Team/a.txt"));
  svc->Wait();
  EXPECT_EQ(box->all().size(), 1u) << "told at once";
  EXPECT_NE(log.Text().find("notify: notification settings unreadable; nothing is held"), std::string::npos)
      << log.Text();
  EXPECT_NE(log.Text().find("user_id=" + std::to_string(ann.ID)), std::string::npos) << log.Text();
  // The fallback is not kept: the next event asks again.
  Send(Upload("/Team/b.txt"));
  svc->Wait();
  EXPECT_EQ(box->all().size(), 2u);
}

TEST_F(DigestTest, TheDigestGroupsByFolderMarksTheRowsReadAndMailsOnce) {
  HoldAll(5);
  MakeNode(main.ID, "/Elsewhere", "dir");
  std::vector<int64_t> held;
  for (const char* f : {"/Team/a.txt", "/Team/b.txt", "/Team/c.txt"}) held.push_back(Send(Upload(f)));
  held.push_back(Send(Upload("/Elsewhere/d.txt", "file.moved")));
  // A bell read inside the window tells nothing.
  EXPECT_EQ(Unread(), 0);
  EXPECT_TRUE(Digests().empty());
  PassWindow(6);
  auto told = svc->FlushDueDigests(ctx);
  ASSERT_TRUE(told) << told.error().message();
  EXPECT_EQ(*told, 1);
  svc->Wait();
  auto digests = Digests();
  ASSERT_EQ(digests.size(), 1u);
  const auto& d = digests[0];
  EXPECT_EQ(d.UserID, ann.ID);
  J meta = J::parse(d.MetaJSON.text);
  EXPECT_EQ(meta["count"], 4);
  ASSERT_EQ(meta["groups"].size(), 2u);
  EXPECT_EQ(meta["groups"][0]["path"], "Team");
  EXPECT_EQ(meta["groups"][0]["name"], "Team");
  EXPECT_EQ(meta["groups"][0]["storage"], "main");
  EXPECT_EQ(meta["groups"][0]["count"], 3);
  EXPECT_EQ(meta["groups"][0]["parts"], J::parse(R"([{"key":"file_uploaded","count":3}])"));
  EXPECT_EQ(meta["groups"][1]["path"], "Elsewhere");
  EXPECT_EQ(meta["groups"][1]["parts"], J::parse(R"([{"key":"file_moved","count":1}])"));
  EXPECT_EQ(meta["recipient"]["id"], ann.ID);
  EXPECT_FALSE(meta.contains("item"));
  EXPECT_FALSE(meta.contains("other"));
  EXPECT_TRUE(!meta.contains("target") || meta["target"]["kind"] == "none") << meta.dump();
  // The held rows are read, the digest is the one unread row.
  for (int64_t id : held) {
    auto r = store->GetNotification(ctx, id);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->ReadAt) << id;
  }
  EXPECT_EQ(Unread(), 1);
  db::DigestMark m = State();
  EXPECT_GE(m.ThroughID, held.back());
  EXPECT_FALSE(m.DueAt);
  // One mail, worded as the digest.
  auto mails = box->all();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].first, "ann@x.test");
  EXPECT_TRUE(mails[0].second.Digest);
  EXPECT_EQ(mails[0].second.Minutes, 5);
  EXPECT_EQ(mails[0].second.Link, "https://files.test/f/Team/a.txt");
  ASSERT_EQ(mails[0].second.Lines.size(), 2u);
  EXPECT_NE(mails[0].second.Lines[0].find("Team"), std::string::npos) << mails[0].second.Lines[0];
  EXPECT_FALSE(mails[0].second.Title.empty());
  // A second pass tells nothing more.
  auto again = svc->FlushDueDigests(ctx);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 0);
  EXPECT_EQ(Digests().size(), 1u);
}

TEST_F(DigestTest, ABellReadBeforeTheWindowEndsLeavesTheDueTimeAtTheFirstRow) {
  HoldAll(5);
  Send(Upload("/Team/a.txt"));
  Age(2);
  // The due time was moved ahead by hand; a bell read puts it at the first
  // row's time plus the window.
  ASSERT_TRUE(store->SetDigestDue(ctx, ann.ID, base::Now() - base::seconds(1), true));
  EXPECT_EQ(Unread(), 0);
  EXPECT_TRUE(Digests().empty());
  auto due = State().DueAt;
  ASSERT_TRUE(due);
  EXPECT_GT(*due, base::Now() + std::chrono::minutes(2));
  EXPECT_LT(*due, base::Now() + std::chrono::minutes(4));
  Later(std::chrono::minutes(4));
  EXPECT_EQ(Unread(), 1) << "the read after the window tells it";
  EXPECT_EQ(Digests().size(), 1u);
}

TEST_F(DigestTest, OneHeldRowIsToldAsItselfWithItsTarget) {
  HoldAll(1);
  int64_t id = Send(Upload("/Team/a.txt"));
  PassWindow(2);
  auto told = svc->SettleDigest(ctx, ann.ID, ReaderView{}, false);
  ASSERT_TRUE(told) << told.error().message();
  EXPECT_TRUE(*told);
  auto digests = Digests();
  ASSERT_EQ(digests.size(), 1u);
  J meta = J::parse(digests[0].MetaJSON.text);
  EXPECT_EQ(meta["count"], 1);
  EXPECT_EQ(meta["item"]["id"], id);
  EXPECT_EQ(meta["item"]["event"], "file.uploaded");
  EXPECT_EQ(meta["item"]["meta"]["node"]["path"], "/Team/a.txt");
  EXPECT_EQ(meta["target"], J::parse(R"({"kind":"file","storage":"main","path":"Team/a.txt"})"));
  // It reads exactly like the upload's own notification.
  auto row = store->GetNotification(ctx, id);
  ASSERT_TRUE(row);
  for (const char* lang : {"en", "tr"}) {
    Said digest = Say(lang, &digests[0]);
    Said own = Say(lang, &*row);
    EXPECT_EQ(digest.Title, own.Title) << lang;
    EXPECT_EQ(digest.Body, own.Body) << lang;
    EXPECT_FALSE(own.Title.empty());
  }
}

TEST_F(DigestTest, TwentyFoldersAtMostTheRestCounted) {
  HoldAll(1);
  for (int i = 0; i < 23; ++i) {
    // Folder i gets 23 - i rows, so the order is the folders' order.
    for (int k = 0; k < (i < 3 ? 2 : 1); ++k) Send(Upload("/F" + std::to_string(i) + "/x" + std::to_string(k)));
  }
  PassWindow(2);
  ASSERT_TRUE(svc->SettleDigest(ctx, ann.ID, ReaderView{}, false));
  auto digests = Digests();
  ASSERT_EQ(digests.size(), 1u);
  J meta = J::parse(digests[0].MetaJSON.text);
  ASSERT_EQ(meta["groups"].size(), 20u);
  EXPECT_EQ(meta["groups"][0]["path"], "F0");
  EXPECT_EQ(meta["groups"][2]["path"], "F2");
  // Equal counts keep the order of their first rows.
  EXPECT_EQ(meta["groups"][3]["path"], "F3");
  EXPECT_EQ(meta["groups"][19]["path"], "F19");
  EXPECT_EQ(meta["more_folders"], 3);
  EXPECT_EQ(meta["more_count"], 3);
  EXPECT_EQ(meta["count"], 26);
}

TEST_F(DigestTest, NamesBelowAnEncryptedRootStayHidden) {
  HoldAll(1);
  // Rows directly in the root are grouped under the root's own name.
  Send(Upload("/Team/Secret/a.bin"));
  Send(Upload("/Team/Secret/b.bin"));
  Send(Upload("/Team/Secret/deep/c.bin"));
  Send(Upload("/Team/Secret/deep/d.bin"));
  Send(Upload("/Team/Secret/deep/e.bin"));
  PassWindow(2);
  ASSERT_TRUE(svc->SettleDigest(ctx, ann.ID, ReaderView{}, false));
  auto digests = Digests();
  ASSERT_EQ(digests.size(), 1u);
  J meta = J::parse(digests[0].MetaJSON.text);
  ASSERT_EQ(meta["groups"].size(), 2u);
  J deep = meta["groups"][0];
  EXPECT_EQ(deep["count"], 3);
  EXPECT_EQ(deep["encrypted"], true);
  EXPECT_EQ(deep["e2e_root"], "main://Team/Secret");
  EXPECT_FALSE(deep.contains("name"));
  J root = meta["groups"][1];
  EXPECT_EQ(root["name"], "Secret");
  EXPECT_FALSE(root.contains("encrypted"));
  EXPECT_TRUE(!meta.contains("target") || meta["target"]["kind"] == "none") << meta.dump();
  EXPECT_EQ(digests[0].Body.find("deep"), std::string::npos) << digests[0].Body;
}

TEST_F(DigestTest, ABacklogIsToldInBatchesOfTheOldest) {
  HoldAll(1);
  ASSERT_TRUE(store->EnsureDigestState(ctx, ann.ID));
  Exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<2500)"
       " INSERT INTO notifications (event, severity, title, body, meta_json, user_id, webhook_status, created_at)"
       " SELECT 'file.uploaded', 'info', 'file.uploaded', '', '{}', ?, 'skipped', datetime('now', '-10 minutes') FROM n",
       ann.ID);
  ASSERT_TRUE(store->SetDigestDue(ctx, ann.ID, base::Now(), true));
  auto first = svc->FlushDueDigests(ctx);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(*first, 1);
  auto d1 = Digests();
  ASSERT_EQ(d1.size(), 1u);
  EXPECT_EQ(J::parse(d1[0].MetaJSON.text)["count"], 2000);
  EXPECT_EQ(J::parse(d1[0].MetaJSON.text)["other"]["file.uploaded"], 2000);
  db::DigestMark m = State();
  ASSERT_TRUE(m.DueAt) << "the rest is due at once";
  EXPECT_LE(*m.DueAt, base::Now() + base::seconds(1));
  auto second = svc->FlushDueDigests(ctx);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, 1);
  auto d2 = Digests();
  ASSERT_EQ(d2.size(), 2u);
  EXPECT_EQ(J::parse(d2[1].MetaJSON.text)["count"], 500);
  EXPECT_EQ(Unread(), 2);
}

TEST_F(DigestTest, WithTheBellSwitchedOffTheMailStillGoesAndTheRowsAreRead) {
  HoldAll(1);
  model::NotificationSettings s;
  s.UserID = ann.ID;
  s.InAppEnabled = false;
  ASSERT_TRUE(store->UpsertNotificationSettings(ctx, s));
  int64_t id = Send(Upload("/Team/a.txt"));
  PassWindow(2);
  auto told = svc->SettleDigest(ctx, ann.ID, ReaderView{}, false);
  ASSERT_TRUE(told);
  EXPECT_FALSE(*told) << "no digest row";
  svc->Wait();
  EXPECT_TRUE(Digests().empty());
  ASSERT_EQ(box->all().size(), 1u);
  EXPECT_TRUE(box->all()[0].second.Digest);
  auto r = store->GetNotification(ctx, id);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->ReadAt);
  EXPECT_GE(State().ThroughID, id);
}

TEST_F(DigestTest, RowsWithoutMailHintsGiveADigestRowButNoMail) {
  HoldAll(1);
  Event e = Upload("/Team/a.txt");
  e.Mail = nullptr;
  Send(e);
  PassWindow(2);
  auto told = svc->SettleDigest(ctx, ann.ID, ReaderView{}, false);
  ASSERT_TRUE(told);
  EXPECT_TRUE(*told);
  svc->Wait();
  EXPECT_TRUE(box->all().empty());
}

TEST_F(DigestTest, AForcedSettleTellsAtOnceAndWithNothingHeldMovesThePointToTheNewestRow) {
  HoldAll(5);
  Send(Upload("/Team/a.txt"));
  auto told = svc->SettleDigest(ctx, ann.ID, ReaderView{}, true);
  ASSERT_TRUE(told);
  EXPECT_TRUE(*told) << "forced: told before the window ends";
  // Now nothing is held any more: everything is urgent again.
  model::DigestPolicy p;
  p.WindowMinutes = 5;
  ASSERT_TRUE(svc->SaveDigestPolicy(ctx, p));
  Event broadcast = Upload("/Team/b.txt", "admin_test");
  broadcast.UserID.reset();
  int64_t last = Send(broadcast);
  auto again = svc->SettleDigest(ctx, ann.ID, ReaderView{}, true);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  EXPECT_EQ(State().ThroughID, last);
}

TEST_F(DigestTest, TwoSettlesAtOnceTellOneDigest) {
  HoldAll(1);
  for (int i = 0; i < 5; ++i) Send(Upload("/Team/f" + std::to_string(i)));
  PassWindow(2);
  std::atomic<int> told{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i) {
    ts.emplace_back([&] {
      auto t = svc->SettleDigest(ctx, ann.ID, ReaderView{}, false);
      if (t && *t) ++told;
    });
  }
  for (auto& t : ts) t.join();
  svc->Wait();
  EXPECT_EQ(told.load(), 1);
  EXPECT_EQ(Digests().size(), 1u);
  EXPECT_EQ(box->all().size(), 1u);
}

TEST_F(DigestTest, BroadcastsTheViewRefusesStayOutOfTheDigest) {
  HoldAll(1);
  Send(Upload("/Team/a.txt"));
  Event broadcast = Upload("/Team/b.txt", "file.infected");
  broadcast.UserID.reset();
  broadcast.Mail = nullptr;
  Send(broadcast);
  PassWindow(2);
  ReaderView ownOnly{Bell::Member, [](const model::Notification& n) { return n.UserID.has_value(); }};
  ASSERT_TRUE(svc->SettleDigest(ctx, ann.ID, ownOnly, false));
  auto digests = Digests();
  ASSERT_EQ(digests.size(), 1u);
  EXPECT_EQ(J::parse(digests[0].MetaJSON.text)["count"], 1);
}

TEST_F(DigestTest, TheLoopTellsDueDigestsAndStopEndsIt) {
  DigestConfig cfg;
  cfg.Every = std::chrono::milliseconds(50);
  Build(cfg);
  HoldAll(1);
  Send(Upload("/Team/a.txt"));
  PassWindow(2);
  svc->StartDigests(ctx);
  svc->StartDigests(ctx);  // once only
  for (int i = 0; i < 1500 && Digests().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(Digests().size(), 1u);
  auto started = std::chrono::steady_clock::now();
  svc->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  EXPECT_EQ(box->all().size(), 1u) << "the running digest mail ended before Stop returned";
}

TEST_F(DigestTest, ATenantsPolicyAppliesToItsPeopleOnlyAndAtOnce) {
  EXPECT_EQ(svc->DigestScope(ctx, ann.ID), 0) << "one policy for all without tenants of their own";
  DigestConfig cfg;
  cfg.MultiTenant = true;
  Build(cfg);
  model::Provider t;
  t.Slug = t.Realm = t.Name = "acme";
  t.Enabled = true;
  auto acme = store->CreateProvider(ctx, t);
  ASSERT_TRUE(acme) << acme.error().message();
  auto b = store->CreateUser(ctx, "bea@x.test", "", "user", "en", "UTC");
  ASSERT_TRUE(b);
  ASSERT_TRUE(store->SetUserProvider(ctx, b->ID, acme->ID, ""));
  EXPECT_EQ(svc->DigestScope(ctx, b->ID), acme->ID);
  EXPECT_NE(svc->DigestScope(ctx, ann.ID), acme->ID);
  // Cached before the tenant's policy exists: saving it drops every entry.
  Event forBea = Upload("/Team/a.txt");
  forBea.UserID = b->ID;
  Send(forBea);
  svc->Wait();
  ASSERT_EQ(box->all().size(), 1u);
  model::DigestPolicy p;
  p.Scope = acme->ID;
  p.WindowMinutes = 3;
  p.Urgent = std::vector<std::string>{};
  ASSERT_TRUE(svc->SaveDigestPolicy(ctx, p));
  Send(forBea);
  Send(Upload("/Team/b.txt"));  // ann is of another tenant: not held
  svc->Wait();
  auto mails = box->all();
  ASSERT_EQ(mails.size(), 2u);
  EXPECT_EQ(mails[1].first, "ann@x.test");
  auto view = svc->PersonDigest(ctx, b->ID);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->WindowMinutes, 3);
  EXPECT_TRUE(view->UrgentEvents.empty());
}

TEST_F(DigestTest, AServiceDroppedWithoutStopEndsItsLoop) {
  DigestConfig cfg;
  cfg.Every = std::chrono::milliseconds(10);
  Build(cfg);
  HoldAll(1);
  Send(Upload("/Team/a.txt"));
  svc->StartDigests(ctx);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::weak_ptr<Notifications> weak = svc;
  svc.reset();
  for (int i = 0; i < 3000 && !weak.expired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(weak.expired());
}

TEST_F(DigestTest, WithDigestsOffNothingIsHeldAndThePersonViewSaysSo) {
  Build({}, false);
  HoldAll(5);
  Send(Upload("/Team/a.txt"));
  svc->Wait();
  EXPECT_EQ(box->all().size(), 1u);
  auto view = svc->PersonDigest(ctx, ann.ID);
  ASSERT_FALSE(view);
  EXPECT_EQ(view.error().message(), "notify: the digest is off");
  auto told = svc->SettleDigest(ctx, ann.ID, ReaderView{}, true);
  ASSERT_TRUE(told);
  EXPECT_FALSE(*told);
}

}  // namespace
}  // namespace tavmo::notify
