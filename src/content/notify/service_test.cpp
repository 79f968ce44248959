#include "content/notify/service.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "catalogue/db/sqlstore/store_fixture.h"
#include "catalogue/db/store.h"
#include "content/notify/notices.h"

namespace tavmo::notify {
namespace {

class NotifyServiceTest : public db::sqlstore::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (!store) return;
    main = MakeStorage("main");
    MakeNode(main.ID, "/Team", "dir");
    MakeNode(main.ID, "/Team/Secret", "dir");
    MakeNode(main.ID, "/Team/Secret/.tavmo-e2e.json");
    Options o;
    o.Store = store;
    o.Log = log.TextLogger();
    svc = Notifications::New(std::move(o));
  }
  void TearDown() override {
    if (svc) svc->Stop();
    StoreTest::TearDown();
  }
  model::Notification Row(int64_t id) {
    svc->Wait();
    auto n = store->GetNotification(ctx, id);
    EXPECT_TRUE(n) << n.error().message();
    return n.value_or(model::Notification{});
  }
  nlohmann::json Meta(int64_t id) { return nlohmann::json::parse(Row(id).MetaJSON.text); }

  base::CapturedLog log;
  model::Storage main;
  std::shared_ptr<Notifications> svc;
};

Event Ev(std::string name) {
  Event e;
  e.Event = std::move(name);
  e.Severity = "info";
  return e;
}

TEST_F(NotifyServiceTest, APlainEventIsStoredWithItsNameAsTitleAndAnEmptyMeta) {
  Event e = Ev("admin_test");
  e.Body = "<b>& stays text";
  auto id = svc->Send(ctx, e);
  ASSERT_TRUE(id) << id.error().message();
  ASSERT_GT(*id, 0);
  model::Notification row = Row(*id);
  EXPECT_EQ(row.Event, "admin_test");
  EXPECT_EQ(row.Severity, "info");
  EXPECT_EQ(row.Title, "admin_test");
  EXPECT_EQ(row.Body, "<b>& stays text");
  EXPECT_EQ(row.MetaJSON.text, "{}");
  EXPECT_FALSE(row.UserID);
  // Nobody to send it to.
  EXPECT_EQ(row.WebhookStatus, "skipped");
  EXPECT_EQ(row.WebhookError, "no_destination");
}

TEST_F(NotifyServiceTest, TimesAreSetOnceAndEqualWhenTheProducerLeavesThemEmpty) {
  auto p = svc->Prepare(ctx, Ev("admin_test"));
  ASSERT_TRUE(p && *p);
  ASSERT_TRUE((*p)->event.TS && (*p)->event.At);
  EXPECT_EQ(*(*p)->event.TS, *(*p)->event.At);
  EXPECT_LE(base::Now() - *(*p)->event.TS, base::seconds(5));
}

TEST_F(NotifyServiceTest, EventsWithoutNameOrSeverityAreRefused) {
  Event noSeverity = Ev("file.uploaded");
  noSeverity.Severity.clear();
  for (const Event& e : {Ev(""), noSeverity}) {
    auto id = svc->Send(ctx, e);
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().message(), "notify: event and severity required");
  }
  auto page = store->ListNotifications(ctx, std::nullopt, false, {}, {}, {}, 50, 0);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->Total, 0);
}

TEST_F(NotifyServiceTest, MetaKeysAreSortedAndTheTargetIsStored) {
  Event e = Ev("comment.added");
  e.Meta = {{"zeta", 1}, {"alpha", "a<b"}, {"node", "replaced"}};
  e.Node = NodeRef{main.ID, "/docs/a.txt", "a.txt", 3};
  e.Actor = ActorRef{7, ""};
  e.Mail = {{"lang", "tr"}};
  e.UserID = std::nullopt;
  auto id = svc->Send(ctx, e);
  ASSERT_TRUE(id && *id > 0);
  std::string text = Row(*id).MetaJSON.text;
  EXPECT_EQ(text,
            R"({"actor":{"id":7},"alpha":"a\u003cb","mail":{"lang":"tr"},"node":{"name":"a.txt","path":"/docs/a.txt",)"
            R"("size":3,"storage_id":)" +
                std::to_string(main.ID) + R"(},"target":{"kind":"file","path":"docs/a.txt","storage":"main"},"zeta":1})");
}

TEST_F(NotifyServiceTest, TargetsAreDerivedAndNormalised) {
  auto target = [](std::string kind, std::string storage, std::string path) {
    model::NotificationTarget t;
    t.Kind = std::move(kind);
    t.Storage = std::move(storage);
    t.Path = std::move(path);
    return t;
  };
  model::NotificationTarget app = target("app", "", "");
  app.Open = model::NotificationOpen{"notes", "edit", "board", "today"};
  model::NotificationTarget viewless = app;
  viewless.Open->View = " ";
  struct {
    const char* name;
    std::optional<model::NotificationTarget> given;
    nlohmann::json share;
    std::optional<NodeRef> node;
    nlohmann::json want;  // null: no "target" key
  } cases[] = {
      {"share token only", std::nullopt, {{"token", " tok "}}, std::nullopt, {{"kind", "share"}, {"id", "tok"}}},
      {"node path only", std::nullopt, nullptr, NodeRef{main.ID, "/a/b.txt", "b.txt", 0},
       {{"kind", "file"}, {"storage", "main"}, {"path", "a/b.txt"}}},
      {"node of no storage", std::nullopt, nullptr, NodeRef{0, "/a/b.txt", "b.txt", 0}, nullptr},
      {"file without path", target("file", "main", ""), nullptr, std::nullopt, {{"kind", "dir"}, {"storage", "main"}}},
      {"dir without storage", target("dir", "", "x"), nullptr, std::nullopt, nullptr},
      {"bare trash", target("trash", "", "x"), nullptr, std::nullopt, {{"kind", "trash"}}},
      {"app", app, nullptr, std::nullopt,
       {{"kind", "app"}, {"open", {{"plugin", "notes"}, {"view", "board"}, {"section", "today"}}}}},
      {"app without view", viewless, nullptr, std::nullopt, nullptr},
      {"share without id", target("share", "", ""), nullptr, std::nullopt, nullptr},
      {"unknown kind", target("page", "main", "x"), nullptr, std::nullopt, nullptr},
  };
  for (const auto& c : cases) {
    Event e = Ev("file.uploaded");
    e.Target = c.given;
    e.Share = c.share;
    e.Node = c.node;
    auto id = svc->Send(ctx, e);
    ASSERT_TRUE(id && *id > 0) << c.name;
    nlohmann::json meta = Meta(*id);
    if (c.want.is_null()) {
      EXPECT_FALSE(meta.contains("target")) << c.name << ": " << meta.dump();
    } else {
      EXPECT_EQ(meta["target"], c.want) << c.name;
    }
  }
}

TEST_F(NotifyServiceTest, TavmosOwnFoldersStayOutOfNotifications) {
  for (const char* path : {"/.tavmo-trash/a.txt", "/docs/.versions/a.txt", "/.thumbs/1.webp", "/.tavmo-drafts/1/k/d.txt",
                           "/docs/.keepdir"}) {
    Event e = Ev("file.uploaded");
    e.Node = NodeRef{main.ID, path, "a.txt", 1};
    auto id = svc->Send(ctx, e);
    ASSERT_TRUE(id) << path;
    EXPECT_EQ(*id, 0) << path;
  }
  auto page = store->ListNotifications(ctx, std::nullopt, false, {}, {}, {}, 50, 0);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->Total, 0);
  EXPECT_TRUE(log.Text().find("notify: not announcing a write inside tavmo's own directories") != std::string::npos);

  // A trashed file leads to its trash entry; other reserved targets nowhere.
  Event trashed = Ev("file.trashed");
  trashed.Node = NodeRef{main.ID, "/docs/a.txt", "a.txt", 1};
  trashed.Target = model::NotificationTarget{"file", "main", ".tavmo-trash/a.txt", "", std::nullopt};
  trashed.Meta = {{"from", "/docs/a.txt"}, {"to", "/.tavmo-trash/a.txt"}};
  auto id = svc->Send(ctx, trashed);
  ASSERT_TRUE(id && *id > 0);
  nlohmann::json meta = Meta(*id);
  EXPECT_EQ(meta["target"], nlohmann::json({{"kind", "trash"}, {"storage", "main"}, {"path", "docs/a.txt"}}));
  EXPECT_EQ(meta["from"], "/docs/a.txt");
  EXPECT_FALSE(meta.contains("to"));
}

TEST_F(NotifyServiceTest, AWorkCopyOfADesktopAppIsToldAsItsSourceFile) {
  Event e = Ev("file.updated");
  e.Node = NodeRef{main.ID, "/.tavmo-open/3fa2-report.docx", ".tavmo-open/3fa2-report.docx", 42};
  e.Body = "saved .tavmo-open/3fa2-report.docx";
  e.Meta = {{"trash_path", "/x"}};
  auto id = svc->Send(ctx, e);
  ASSERT_TRUE(id && *id > 0);
  model::Notification row = Row(*id);
  EXPECT_EQ(row.Body, "");
  nlohmann::json meta = nlohmann::json::parse(row.MetaJSON.text);
  EXPECT_EQ(meta["open_with"], true);
  EXPECT_FALSE(meta.contains("trash_path"));
  EXPECT_FALSE(meta.contains("target"));
  EXPECT_EQ(meta["node"], nlohmann::json({{"storage_id", main.ID}, {"path", ""}, {"name", "report.docx"}, {"size", 42}}));

  // Other events about a work copy are not announced.
  e.Event = "file.uploaded";
  EXPECT_EQ(svc->Send(ctx, e).value_or(-1), 0);
}

TEST_F(NotifyServiceTest, ANodeInsideAnEncryptedFolderIsStampedWithItsRoot) {
  Event e = Ev("file.uploaded");
  e.Node = NodeRef{main.ID, "/Team/Secret/deep/x.bin", "x.bin", 1};
  auto id = svc->Send(ctx, e);
  ASSERT_TRUE(id && *id > 0);
  EXPECT_EQ(Meta(*id)["e2e_root"], "main://Team/Secret");

  e.Meta = {{"e2e_root", "kept://as/given"}};
  id = svc->Send(ctx, e);
  ASSERT_TRUE(id && *id > 0);
  EXPECT_EQ(Meta(*id)["e2e_root"], "kept://as/given");

  Event plain = Ev("file.uploaded");
  plain.Node = NodeRef{main.ID, "/Team/x.bin", "x.bin", 1};
  id = svc->Send(ctx, plain);
  ASSERT_TRUE(id && *id > 0);
  EXPECT_FALSE(Meta(*id).contains("e2e_root"));
}

TEST_F(NotifyServiceTest, SiblingRowsAndRowsSentAfterStopSkipTheWebhooks) {
  Event e = Ev("file.uploaded");
  e.NoWebhook = true;
  auto sibling = svc->Send(ctx, e);
  ASSERT_TRUE(sibling && *sibling > 0);
  EXPECT_EQ(Row(*sibling).WebhookError, "sibling");

  svc->Stop();
  svc->Stop();
  auto late = svc->Send(ctx, Ev("file.uploaded"));
  ASSERT_TRUE(late && *late > 0);
  model::Notification row = Row(*late);
  EXPECT_EQ(row.WebhookStatus, "skipped");
  EXPECT_EQ(row.WebhookError, "stopped");
}

TEST_F(NotifyServiceTest, AStoreThatFailsIsAnsweredToTheProducer) {
  ASSERT_TRUE(store->Close());
  auto id = svc->Send(ctx, Ev("file.uploaded"));
  EXPECT_FALSE(id);
  EXPECT_TRUE(log.Text().find("notify: notification not stored") != std::string::npos);
}

TEST_F(NotifyServiceTest, RoleGapsAreToldThroughTheService) {
  GapNotices gaps(svc);
  ASSERT_TRUE(gaps.PermissionGaps(ctx, std::nullopt, 2));
  auto page = store->ListNotifications(ctx, std::nullopt, false, {}, {}, {}, 50, 0);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->Items.size(), 1u);
  EXPECT_EQ(page->Items[0].Event, "permission_gaps");
  EXPECT_EQ(page->Items[0].Severity, "warning");
  EXPECT_EQ(page->Items[0].Title, "2 roles may have lost Encrypt");
  EXPECT_FALSE(page->Items[0].UserID);
  auto meta = nlohmann::json::parse(page->Items[0].MetaJSON.text);
  EXPECT_EQ(meta["count"], 2);
  EXPECT_EQ(meta["title_tr"], "2 rol Şifreleme iznini yitirmiş olabilir");
}

TEST(NotifyEvents, TheCatalogueOfKnownEventsHoldsEachGroupInOrder) {
  const auto& all = KnownEvents();
  ASSERT_EQ(all.size(), 18u + 23u + 2u);
  EXPECT_EQ(all.front(), "file.uploaded");
  EXPECT_EQ(all[17], "admin_test");
  EXPECT_EQ(all[18], "replica_fail");
  EXPECT_EQ(all[40], "plugin_requested");
  EXPECT_EQ(all.back(), "tenant_domain_restored");
  EXPECT_EQ(AdminEvents().size(), 23u);
}

TEST(NotifyEvents, ParentFolderTargets) {
  struct {
    const char* path;
    const char* want;
  } cases[] = {{"/a/b/c.txt", "a/b"}, {" a\\b.txt ", "a"}, {"main://x/y", "x"}, {"/top.txt", ""}, {"", ""}};
  for (const auto& c : cases) {
    model::NotificationTarget t = ParentDirTarget(c.path);
    EXPECT_EQ(t.Kind, "dir") << c.path;
    EXPECT_EQ(t.Path, c.want) << c.path;
    EXPECT_TRUE(t.Storage.empty());
  }
}

}  // namespace
}  // namespace tavmo::notify
