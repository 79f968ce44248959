#include <gtest/gtest.h>

#include <set>

#include <nlohmann/json.hpp>

#include "catalogue/db/sqlstore/store_fixture.h"
#include "catalogue/db/store.h"
#include "catalogue/model/accounts.h"
#include "content/notify/service.h"

namespace tavmo::notify {
namespace {

class BellTest : public db::sqlstore::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (!store) return;
    main = MakeStorage("main");
    ada = store->CreateUser(ctx, "ada@bell.test", "", "user", "en", "UTC").value();
    bob = store->CreateUser(ctx, "bob@bell.test", "", "user", "en", "UTC").value();
    Options o;
    o.Store = store;
    svc = Notifications::New(std::move(o));
  }
  void TearDown() override {
    if (svc) svc->Stop();
    StoreTest::TearDown();
  }
  int64_t Send(std::string event, std::optional<int64_t> to, nlohmann::json meta = nlohmann::json::object()) {
    Event e;
    e.Event = std::move(event);
    e.Severity = "info";
    e.UserID = to;
    e.Meta = std::move(meta);
    auto id = svc->Send(ctx, e);
    EXPECT_TRUE(id && *id > 0);
    return id.value_or(0);
  }
  int64_t Unread(const model::User& u, Bell b = Bell::Member) { return svc->UnreadCount(ctx, u.ID, b).value_or(-1); }
  std::vector<std::string> Events(const model::User& u, Bell b) {
    auto page = svc->List(ctx, u.ID, b, false, 50, 0);
    EXPECT_TRUE(page) << page.error().message();
    std::vector<std::string> out;
    for (const auto& r : page->Items) out.push_back(r.Event);
    return out;
  }
  std::set<int64_t> IDs(const db::Page<model::Notification>& p) {
    std::set<int64_t> out;
    for (const auto& r : p.Items) out.insert(r.ID);
    return out;
  }

  model::Storage main;
  model::User ada, bob;
  std::shared_ptr<Notifications> svc;
};

TEST_F(BellTest, UnreadCountsReadMarksAndBroadcastsPerPerson) {
  int64_t mine = Send("comment.added", ada.ID);
  int64_t everyone = Send("file.infected", std::nullopt);
  EXPECT_EQ(Unread(ada), 2);
  EXPECT_EQ(Unread(bob), 1);  // the broadcast only
  auto adas = svc->List(ctx, ada.ID, Bell::Member, false, 50, 0).value();
  auto bobs = svc->List(ctx, bob.ID, Bell::Member, false, 50, 0).value();
  EXPECT_EQ(IDs(adas), (std::set<int64_t>{mine, everyone}));
  EXPECT_EQ(IDs(bobs), (std::set<int64_t>{everyone}));
  EXPECT_EQ(bobs.Total, 1);

  ASSERT_TRUE(svc->MarkRead(ctx, mine, bob.ID));  // not bob's row: nothing changes
  EXPECT_EQ(Unread(ada), 2);
  ASSERT_TRUE(svc->MarkRead(ctx, mine, ada.ID));
  EXPECT_EQ(Unread(ada), 1);
  ASSERT_TRUE(svc->MarkBroadcastsRead(ctx, ada.ID, {everyone}));
  EXPECT_EQ(Unread(ada), 0);
  EXPECT_EQ(Unread(bob), 1);
  auto unread = svc->List(ctx, bob.ID, Bell::Member, true, 50, 0).value();
  EXPECT_EQ(IDs(unread), (std::set<int64_t>{everyone}));

  int64_t later = Send("plugin.notice", std::nullopt);
  EXPECT_EQ(Unread(bob), 2);
  ASSERT_TRUE(svc->MarkAllBroadcastsRead(ctx, bob.ID));
  EXPECT_EQ(Unread(bob), 0);
  EXPECT_EQ(Unread(ada), 1);
  (void)later;
}

TEST_F(BellTest, EachBellShowsItsOwnBroadcasts) {
  Send("file.infected", std::nullopt);
  Send("replica_fail", std::nullopt);
  Send("file.uploaded", std::nullopt);
  Send("e2e.request_created", std::nullopt);
  Send("quota_full", ada.ID);
  Send("share.created", std::nullopt);
  using V = std::vector<std::string>;
  // Newest first.
  EXPECT_EQ(Events(ada, Bell::Member), (V{"file.infected"}));
  EXPECT_EQ(Events(ada, Bell::Admin), (V{"share.created", "quota_full", "e2e.request_created", "replica_fail", "file.infected"}));
  EXPECT_EQ(Events(ada, Bell::Operator), (V{"share.created", "quota_full", "replica_fail", "file.infected"}));
  EXPECT_EQ(Events(ada, Bell::TenantAdmin), (V{"share.created", "quota_full", "e2e.request_created", "file.infected"}));
  EXPECT_EQ(Unread(ada, Bell::Member), 1);
  EXPECT_TRUE(Unconfined(Bell::Admin) && Unconfined(Bell::Operator));
  EXPECT_FALSE(Unconfined(Bell::Member) || Unconfined(Bell::TenantAdmin));
}

TEST_F(BellTest, SettingsMuteEventsAndSwitchTheBellOff) {
  Send("comment.added", ada.ID);
  Send("file.infected", std::nullopt);
  // Nothing saved yet: the bell is on and mutes nothing.
  auto fresh = svc->GetSettings(ctx, ada.ID).value();
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(fresh->InAppEnabled);
  EXPECT_TRUE(fresh->MutedList().empty());
  model::NotificationSettings s;
  s.UserID = ada.ID;
  s.InAppEnabled = true;
  s.MutedEventsRaw = R"([" comment.added ", ""])";
  ASSERT_TRUE(svc->UpsertSettings(ctx, s));
  EXPECT_EQ(Events(ada, Bell::Member), (std::vector<std::string>{"file.infected"}));
  EXPECT_EQ(Unread(ada), 1);
  s.InAppEnabled = false;
  ASSERT_TRUE(svc->UpsertSettings(ctx, s));
  auto off = svc->List(ctx, ada.ID, Bell::Member, false, 50, 0).value();
  EXPECT_TRUE(off.Items.empty());
  EXPECT_EQ(off.Total, 0);
  EXPECT_EQ(Unread(ada), 0);
  auto visible = svc->ListVisible(ctx, ada.ID, Bell::Member, false, 50, 0, [](const auto&) { return true; }, nullptr);
  EXPECT_TRUE(visible->Items.empty());
  EXPECT_EQ(Unread(bob), 1);
}

TEST_F(BellTest, RowsAboutTavmosOwnFoldersAreDroppedWhenRead) {
  int64_t kept = Send("comment.added", ada.ID, {{"node", {{"path", "/docs/a.txt"}, {"name", "a.txt"}}}, {"trash_path", "/x"}});
  // A row stored before its file went to the trash.
  model::NotificationInput in;
  in.Event = "comment.added";
  in.Severity = "info";
  in.Title = "t";
  in.MetaJSON = R"({"node":{"path":"/.tavmo-trash/a.txt","name":"a.txt"}})";
  in.UserID = ada.ID;
  ASSERT_TRUE(store->InsertNotification(ctx, in));
  auto page = svc->List(ctx, ada.ID, Bell::Member, false, 50, 0).value();
  ASSERT_EQ(page.Items.size(), 1u);
  EXPECT_EQ(page.Items[0].ID, kept);
  EXPECT_EQ(page.Total, 1);
  EXPECT_EQ(page.Items[0].MetaJSON.text.find("trash_path"), std::string::npos);
}

TEST_F(BellTest, TheHistoryNamesRecipientsAndAudiences) {
  Send("plugin.notice", std::nullopt, {{"node", {{"path", "/a"}, {"name", "a"}}}});
  Send("plugin.notice", std::nullopt);
  Send("file.moved", std::nullopt);
  Send("disk_full", std::nullopt);
  Send("file.infected", std::nullopt);
  Send("comment.added", ada.ID);
  auto page = svc->History(ctx, 0, false, 50, 0).value();
  std::vector<std::string> audiences, names;
  std::vector<bool> adminsOnly;
  for (const auto& r : page.Items) {
    audiences.push_back(r.Audience);
    names.push_back(r.UserName);
    adminsOnly.push_back(r.AdminsOnly);
  }
  EXPECT_EQ(audiences, (std::vector<std::string>{"", "viewers", "admins", "nobody", "everyone", "viewers"}));
  EXPECT_EQ(adminsOnly, (std::vector<bool>{false, false, true, false, false, false}));
  EXPECT_FALSE(names[0].empty());
  EXPECT_EQ(svc->List(ctx, std::nullopt, Bell::Admin, false, 50, 0)->Total, 6);
}

TEST_F(BellTest, VisibleListsMergePersonalRowsWithTheBroadcastsThatPass) {
  std::vector<int64_t> ids;
  for (int i = 0; i < 30; ++i) ids.push_back(Send(i % 2 == 0 ? "file.infected" : "comment.added", i % 2 == 0 ? std::nullopt : std::optional<int64_t>(ada.ID),
                                                  {{"n", i}}));
  // Broadcasts pass when their n is a multiple of 4: 8 of the 15.
  RowFilter fourth = [](const model::Notification& r) {
    return nlohmann::json::parse(r.MetaJSON.text)["n"].get<int>() % 4 == 0;
  };
  auto all = svc->ListVisible(ctx, ada.ID, Bell::Member, false, 500, 0, fourth, nullptr).value();
  EXPECT_EQ(all.Total, 15 + 8);
  ASSERT_EQ(all.Items.size(), 23u);
  for (size_t i = 1; i < all.Items.size(); ++i) EXPECT_GT(all.Items[i - 1].ID, all.Items[i].ID);

  auto window = svc->ListVisible(ctx, ada.ID, Bell::Member, false, 5, 10, fourth, nullptr).value();
  EXPECT_EQ(window.Total, 23);
  ASSERT_EQ(window.Items.size(), 5u);
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(window.Items[i].ID, all.Items[10 + i].ID);

  EXPECT_EQ(svc->ListVisible(ctx, ada.ID, Bell::Member, false, 0, 0, fourth, nullptr)->Items.size(), 23u);
  EXPECT_TRUE(svc->ListVisible(ctx, ada.ID, Bell::Member, false, 5, 40, fourth, nullptr)->Items.empty());

  // An own-row test too: only personal rows with n below 10 (5 of them).
  RowFilter early = [](const model::Notification& r) {
    return nlohmann::json::parse(r.MetaJSON.text)["n"].get<int>() < 10;
  };
  auto both = svc->ListVisible(ctx, ada.ID, Bell::Member, false, 50, 0, fourth, early).value();
  EXPECT_EQ(both.Total, 8 + 5);
  // Bob sees only the broadcasts that pass.
  EXPECT_EQ(svc->ListVisible(ctx, bob.ID, Bell::Member, false, 50, 0, fourth, nullptr)->Total, 8);
}

TEST(BellAudience, NamingAFileNeedsANodePathOrName) {
  EXPECT_TRUE(NamesAFile(R"({"node":{"path":"/a"}})"));
  EXPECT_TRUE(NamesAFile(R"({"node":{"name":"a","path":""}})"));
  EXPECT_FALSE(NamesAFile(R"({"node":{"path":""}})"));
  EXPECT_FALSE(NamesAFile(R"({"node":"a"})"));
  EXPECT_FALSE(NamesAFile(""));
  EXPECT_FALSE(NamesAFile("not json"));
  EXPECT_TRUE(Admits(Bell::Member, "plugin.notice"));
  EXPECT_FALSE(Admits(Bell::Member, "replica_fail"));
  EXPECT_FALSE(Admits(Bell::Admin, "file.deleted"));
  EXPECT_FALSE(Admits(Bell::Operator, "e2e.request_created"));
  EXPECT_TRUE(Admits(Bell::TenantAdmin, "comment.added"));
}

}  // namespace
}  // namespace tavmo::notify
