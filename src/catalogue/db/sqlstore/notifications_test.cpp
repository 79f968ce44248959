// The bell: own rows and broadcasts, their visibility and read state per
// reader, webhook status and targets, and notification settings.
#include <gtest/gtest.h>

#include "catalogue/db/not_found.h"
#include "catalogue/db/sqlstore/access_fixture.h"
#include "catalogue/db/sealed_secrets.h"
#include "catalogue/model/sharing.h"

namespace tavmo::db::sqlstore {
namespace {

class NotificationsTest : public AccessTest {
 protected:
  void SetUp() override {
    AccessTest::SetUp();
    alice = MakeUser("alice@example.com");
    bob = MakeUser("bob@example.com");
  }
  int64_t Insert(std::string event, OptID user, std::string body = "") {
    model::NotificationInput in;
    in.Event = std::move(event);
    in.Severity = "info";
    in.Title = "t";
    in.Body = std::move(body);
    in.UserID = user;
    auto id = store->InsertNotification(ctx, in);
    EXPECT_TRUE(id) << id.error().message();
    return id.value_or(0);
  }
  // Inserts a row with a fixed id (broadcast when user is absent).
  void InsertAt(int64_t id, std::string event, OptID user) {
    Exec("INSERT INTO notifications (id, event, severity, title, body, user_id) VALUES (?, ?, 'info', 't', '', ?)", id,
         event, user);
    // New rows are numbered after it, as SQLite and MariaDB do by themselves.
    if (OnPostgres()) Exec("SELECT setval(pg_get_serial_sequence('notifications', 'id'), (SELECT MAX(id) FROM notifications))");
  }
  model::BroadcastFilter Reader(int64_t reader) {
    model::BroadcastFilter f;
    f.ReaderID = reader;
    return f;
  }
  IDs Bell(OptID user, bool unread, const model::BroadcastFilter& f, const Strings& muted = {},
           const Strings& hidden = {}) {
    auto page = store->ListNotifications(ctx, user, unread, muted, hidden, f, 0, 0);
    EXPECT_TRUE(page) << page.error().message();
    IDs out;
    if (!page) return out;
    for (const auto& n : page->Items) out.push_back(n.ID);
    EXPECT_EQ(page->Total, static_cast<int64_t>(out.size()));
    return out;
  }
  int64_t Unread(OptID user, const model::BroadcastFilter& f, const Strings& muted = {}) {
    return store->UnreadNotificationCount(ctx, user, muted, {}, f).value();
  }
  int64_t alice = 0, bob = 0;
};

TEST_F(NotificationsTest, TheBellListsCountsAndMarksOwnRowsAndBroadcasts) {
  int64_t mine = Insert("file.shared", alice);
  int64_t his = Insert("file.shared", bob);
  int64_t all = Insert("system.update", std::nullopt);
  EXPECT_EQ(Bell(alice, false, Reader(alice)), (IDs{all, mine}));
  EXPECT_EQ(Unread(alice, Reader(alice)), 2);
  EXPECT_EQ(Unread(bob, Reader(bob)), 2);

  // Alice reads the broadcast and her own row: Bob's bell is untouched.
  ASSERT_TRUE(store->MarkNotificationRead(ctx, all, alice));
  ASSERT_TRUE(store->MarkNotificationRead(ctx, mine, alice));
  ASSERT_TRUE(store->MarkNotificationRead(ctx, his, alice));  // not hers: nothing
  EXPECT_EQ(Unread(alice, Reader(alice)), 0);
  EXPECT_EQ(Bell(alice, true, Reader(alice)), IDs{});
  EXPECT_EQ(Unread(bob, Reader(bob)), 2);
  EXPECT_EQ(Bell(bob, true, Reader(bob)), (IDs{all, his}));
  auto page = store->ListNotifications(ctx, alice, false, {}, {}, Reader(alice), 10, 0).value();
  ASSERT_EQ(page.Items.size(), 2u);
  EXPECT_TRUE(page.Items[0].ReadAt);  // her mark on the broadcast
  EXPECT_FALSE(store->GetNotification(ctx, all).value().ReadAt);  // the row itself stays unread

  ASSERT_TRUE(store->MarkAllNotificationsRead(ctx, bob));
  EXPECT_EQ(Unread(bob, Reader(bob)), 1);  // the broadcast is still his to read
  ASSERT_TRUE(store->MarkAllBroadcastsRead(ctx, bob));
  EXPECT_EQ(Unread(bob, Reader(bob)), 0);
  int64_t next = Insert("system.update", std::nullopt);
  EXPECT_EQ(Bell(bob, true, Reader(bob)), (IDs{next}));
  EXPECT_EQ(Bell(alice, true, Reader(alice)), (IDs{next}));

  // A given user id must name a user; only an absent one reaches every row.
  EXPECT_FALSE(store->ListNotifications(ctx, int64_t{0}, false, {}, {}, {}, 0, 0));
  EXPECT_FALSE(store->UnreadNotificationCount(ctx, int64_t{0}, {}, {}, {}));
  EXPECT_FALSE(store->MarkAllNotificationsRead(ctx, int64_t{0}));
  EXPECT_FALSE(store->MarkNotificationRead(ctx, next, int64_t{-1}));
  EXPECT_EQ(Bell(std::nullopt, false, {}).size(), 4u);
  ASSERT_TRUE(store->MarkNotificationRead(ctx, next, std::nullopt));
  EXPECT_TRUE(store->GetNotification(ctx, next).value().ReadAt);
}

TEST_F(NotificationsTest, ReadThroughMarksAndPerReaderMarks) {
  InsertAt(40, "system.update", std::nullopt);
  InsertAt(41, "system.update", std::nullopt);
  InsertAt(42, "system.update", std::nullopt);
  Exec("INSERT INTO notification_read_through (user_id, through_id, read_at) VALUES (?, 40, '2026-01-01 00:00:00')",
       alice);
  ASSERT_TRUE(store->MarkBroadcastsRead(ctx, alice, {42}));
  Exec("UPDATE notification_reads SET read_at='2026-01-02 00:00:00'");
  EXPECT_EQ(Unread(alice, Reader(alice)), 1);
  EXPECT_EQ(Bell(alice, true, Reader(alice)), (IDs{41}));
  auto page = store->ListNotifications(ctx, alice, false, {}, {}, Reader(alice), 0, -5).value();
  ASSERT_EQ(page.Items.size(), 3u);
  EXPECT_EQ(base::FormatCatalogue(*page.Items[0].ReadAt), "2026-01-02 00:00:00");  // 42: its own mark
  EXPECT_FALSE(page.Items[1].ReadAt);                                             // 41
  EXPECT_EQ(base::FormatCatalogue(*page.Items[2].ReadAt), "2026-01-01 00:00:00");  // 40: the read-through

  // Marking twice keeps the first time; own rows and missing ids are ignored.
  int64_t own = Insert("x", alice);
  ASSERT_TRUE(store->MarkBroadcastsRead(ctx, alice, {42, own, 999}));
  int64_t marks = 0;
  base::Time first;
  ASSERT_TRUE(db_.QueryRow(ctx, "SELECT COUNT(*), MIN(read_at) FROM notification_reads").Scan(marks, first));
  EXPECT_EQ(marks, 1);
  EXPECT_EQ(base::FormatCatalogue(first), "2026-01-02 00:00:00");

  // The read-through mark moves forward only and drops the marks it covers.
  ASSERT_TRUE(store->MarkAllBroadcastsRead(ctx, alice));
  int64_t through = 0;
  base::Time at;
  ASSERT_TRUE(db_.QueryRow(ctx, "SELECT through_id, read_at FROM notification_read_through WHERE user_id=?", alice)
                  .Scan(through, at));
  EXPECT_EQ(through, own);
  Exec("UPDATE notification_read_through SET read_at='2026-01-03 00:00:00'");
  ASSERT_TRUE(store->MarkAllBroadcastsRead(ctx, alice));
  ASSERT_TRUE(db_.QueryRow(ctx, "SELECT through_id, read_at FROM notification_read_through WHERE user_id=?", alice)
                  .Scan(through, at));
  EXPECT_EQ(base::FormatCatalogue(at), "2026-01-03 00:00:00");
  ASSERT_TRUE(db_.QueryRow(ctx, "SELECT COUNT(*) FROM notification_reads").Scan(marks));
  EXPECT_EQ(marks, 0);
}

TEST_F(NotificationsTest, ManyBroadcastsAreMarkedInChunks) {
  Exec("INSERT INTO notifications (id, event, severity, title, body) " + Series(1000) +
       " SELECT x, 'b', 'info', 't', '' FROM c");
  IDs ids;
  for (int64_t i = 1; i <= 1000; ++i) ids.push_back(i);
  ASSERT_TRUE(store->MarkBroadcastsRead(ctx, bob, ids));
  EXPECT_EQ(Unread(bob, Reader(bob)), 0);
  EXPECT_EQ(Unread(alice, Reader(alice)), 1000);
  EXPECT_EQ(store->ListNotifications(ctx, alice, true, {}, {}, Reader(alice), 501, 0).value().Items.size(), 50u);
  EXPECT_EQ(store->ListNotifications(ctx, alice, true, {}, {}, Reader(alice), 500, 0).value().Items.size(), 500u);
  // An empty table writes no read-through mark.
  Exec("DELETE FROM notifications");
  ASSERT_TRUE(store->MarkAllBroadcastsRead(ctx, alice));
  int64_t n = 1;
  ASSERT_TRUE(db_.QueryRow(ctx, "SELECT COUNT(*) FROM notification_read_through").Scan(n));
  EXPECT_EQ(n, 0);
}

TEST_F(NotificationsTest, FiltersNarrowTheBell) {
  int64_t own_up = Insert("file.uploaded", alice, "secret report");
  int64_t own_sh = Insert("file.shared", alice);
  int64_t b_up = Insert("file.uploaded", std::nullopt);
  int64_t b_sys = Insert("system.update", std::nullopt);
  model::BroadcastFilter f = Reader(alice);
  f.Only = {"system.update"};
  f.Except = {"system.update"};
  EXPECT_EQ(Bell(alice, false, f), (IDs{b_sys, own_sh, own_up}));  // Only wins; own rows unfiltered
  f = Reader(alice);
  f.Except = {"file.uploaded"};
  EXPECT_EQ(Bell(alice, false, f), (IDs{b_sys, own_sh, own_up}));
  f = Reader(alice);
  f.OwnOnly = f.BroadcastsOnly = true;
  EXPECT_EQ(Bell(alice, false, f), (IDs{own_sh, own_up}));
  f.OwnOnly = false;
  EXPECT_EQ(Bell(alice, false, f), (IDs{b_sys, b_up}));
  EXPECT_EQ(Bell(alice, false, Reader(alice), {"file.uploaded"}), (IDs{b_sys, own_sh}));  // muted hides own too
  EXPECT_EQ(Bell(alice, false, Reader(alice), {}, {"%secret%"}), (IDs{b_sys, b_up, own_sh}));
  EXPECT_EQ(Unread(alice, Reader(alice), {"file.uploaded"}), 2);
}

// The bell leaves out rows whose body names one of tavmo's own folders
// (patterns that start with "." or "/", tried only on bodies that start so).
TEST_F(NotificationsTest, BodiesNamingReservedFoldersAreHidden) {
  const Strings reserved = {".tavmo-trash", ".tavmo-trash/%", "/.tavmo-trash", "/.tavmo-trash/%",
                            ".versions",    ".versions/%",    "/.versions",    "/.versions/%"};
  int64_t plain = Insert("file.uploaded", std::nullopt, "notes.txt");
  int64_t empty = Insert("file.uploaded", std::nullopt, "");
  int64_t inside = Insert("file.uploaded", std::nullopt, "a/.versions");  // not at the start
  int64_t dotted = Insert("file.uploaded", std::nullopt, ".profile");
  Insert("file.uploaded", std::nullopt, ".tavmo-trash/a.txt");
  Insert("file.uploaded", std::nullopt, "/.versions");
  Insert("file.uploaded", std::nullopt, ".versions/2/b.txt");
  model::BroadcastFilter f = Reader(alice);
  f.BroadcastsOnly = true;
  EXPECT_EQ(Bell(alice, false, f, {}, reserved), (IDs{dotted, inside, empty, plain}));
  EXPECT_EQ(Unread(alice, f), 7) << "the count without patterns";
  EXPECT_EQ(store->UnreadNotificationCount(ctx, alice, {}, reserved, f).value(), 4);
}

// A walk's pages: each starts after the last row of the one before, in the
// bell's order (newest first, then the higher id), and needs no total.
TEST_F(NotificationsTest, PagesGoOnAfterARowAndMayLeaveTheTotalOut) {
  IDs all;
  for (int i = 0; i < 5; ++i) all.insert(all.begin(), Insert("file.uploaded", std::nullopt));
  // Three of them in one instant: the id orders them.
  Exec("UPDATE notifications SET created_at = '2026-01-01 10:00:00' WHERE id IN (?, ?, ?)", all[0], all[1], all[2]);
  Exec("UPDATE notifications SET created_at = '2026-01-01 09:00:00' WHERE id IN (?, ?)", all[3], all[4]);
  model::BroadcastFilter f = Reader(alice);
  f.BroadcastsOnly = true;
  f.NoTotal = true;
  IDs walked;
  for (int page = 0; page < 5; ++page) {
    auto p = store->ListNotifications(ctx, alice, false, {}, {}, f, 2, 0);
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(p->Total, -1);
    for (const auto& n : p->Items) walked.push_back(n.ID);
    if (p->Items.size() < 2) break;
    f.AfterRow = p->Items.back().ID;
  }
  EXPECT_EQ(walked, all);
  f.NoTotal = false;
  f.AfterRow = all[1];
  auto rest = store->ListNotifications(ctx, alice, false, {}, {}, f, 50, 0);
  ASSERT_TRUE(rest);
  EXPECT_EQ(rest->Total, 3);
  ASSERT_EQ(rest->Items.size(), 3u);
  EXPECT_EQ(rest->Items[0].ID, all[2]);
}

TEST_F(NotificationsTest, DigestHeldRowsStayOutOfTheUnreadBell) {
  InsertAt(100, "file.uploaded", alice);
  InsertAt(101, "file.uploaded", alice);
  InsertAt(150, "file.uploaded", alice);
  InsertAt(151, "file.uploaded", alice);
  InsertAt(152, "file.shared", alice);
  model::BroadcastFilter f = Reader(alice);
  f.Digest = model::DigestFilter{100, {"file.uploaded"}, false, 0};
  EXPECT_EQ(Bell(alice, true, f), (IDs{152, 100}));
  EXPECT_EQ(Unread(alice, f), 2);
  EXPECT_EQ(Bell(alice, false, f).size(), 5u);
  f.Digest->Only = true;
  f.Digest->UpTo = 150;
  EXPECT_EQ(Bell(alice, false, f), (IDs{150, 101}));
}

TEST_F(NotificationsTest, InsertReadBackAndWebhookStatus) {
  model::NotificationInput in;
  EXPECT_EQ(store->InsertNotification(ctx, in).error().message(), "sqlite: notification missing event/severity/title");
  int64_t id = Insert("e", alice);
  auto n = store->GetNotification(ctx, id).value();
  EXPECT_EQ(n.MetaJSON.text, "{}");
  EXPECT_EQ(n.WebhookStatus, "pending");
  EXPECT_EQ(n.UserID, std::optional<int64_t>(alice));
  ASSERT_TRUE(store->UpdateWebhookStatus(ctx, id, "failed", "timeout"));
  n = store->GetNotification(ctx, id).value();
  EXPECT_EQ(n.WebhookStatus, "failed");
  EXPECT_EQ(n.WebhookError, "timeout");
  EXPECT_TRUE(IsNotFound(store->GetNotification(ctx, 9999).error()));
}

TEST_F(NotificationsTest, WebhookTargetsKeepSealedSecrets) {
  model::WebhookTarget t;
  t.Name = "ops";
  t.URL = "https://hooks.example.com/x";
  t.Secret = "clear";
  t.Enabled = true;
  EXPECT_TRUE(base::Is(store->CreateWebhookTarget(ctx, t).error(), kErrUnsealedSecret));
  t.Secret = TestBox().Seal("signing").value();
  auto made = store->CreateWebhookTarget(ctx, t).value();
  EXPECT_EQ(made.Secret, t.Secret);
  EXPECT_TRUE(made.Enabled);
  EXPECT_FALSE(made.LastStatus);
  ASSERT_TRUE(store->UpdateWebhookTarget(ctx, made));  // same values still count as found
  model::WebhookTarget missing = made;
  missing.ID = 777;
  EXPECT_TRUE(IsNotFound(store->UpdateWebhookTarget(ctx, missing).error()));
  missing.Secret = "clear";
  missing.ID = made.ID;
  EXPECT_TRUE(base::Is(store->UpdateWebhookTarget(ctx, missing).error(), kErrUnsealedSecret));

  ASSERT_TRUE(store->UpdateWebhookTargetDelivery(ctx, made.ID, 500, "", base::Now()));
  auto read = store->GetWebhookTarget(ctx, made.ID).value();
  EXPECT_EQ(read.LastStatus, std::optional<int64_t>(500));
  EXPECT_FALSE(read.LastError);
  EXPECT_TRUE(read.LastDeliveryAt);
  EXPECT_EQ(store->ListWebhookTargets(ctx).value().size(), 1u);
  ASSERT_TRUE(store->DeleteWebhookTarget(ctx, made.ID));
  EXPECT_TRUE(IsNotFound(store->DeleteWebhookTarget(ctx, made.ID).error()));
}

TEST_F(NotificationsTest, SettingsDefaultsUpsertAndClearingOverrides) {
  auto s = store->GetNotificationSettings(ctx, alice).value();
  EXPECT_TRUE(s.InAppEnabled);
  EXPECT_EQ(s.MutedEventsRaw.text, "[]");
  EXPECT_TRUE(s.UrgentOverridesRaw.empty());
  s.UrgentOverridesRaw = "{\"file.shared\":true}";
  ASSERT_TRUE(store->UpsertNotificationSettings(ctx, s));
  s.UrgentOverridesRaw = "";
  s.InAppEnabled = false;
  ASSERT_TRUE(store->UpsertNotificationSettings(ctx, s));  // empty keeps them
  auto read = store->GetNotificationSettings(ctx, alice).value();
  EXPECT_FALSE(read.InAppEnabled);
  EXPECT_EQ(read.UrgentOverridesRaw.text, "{\"file.shared\":true}");
  s.UrgentOverridesRaw = "{}";
  ASSERT_TRUE(store->UpsertNotificationSettings(ctx, s));  // an empty map clears them
  EXPECT_TRUE(store->GetNotificationSettings(ctx, alice).value().UrgentOverridesRaw.empty());
  model::NotificationSettings bad;
  EXPECT_EQ(store->UpsertNotificationSettings(ctx, bad).error().message(), "sqlite: invalid notif settings");
}

TEST_F(NotificationsTest, TheBellStatementsUseTheNotificationIndexes) {
  // The unread count and the first page as the store builds them for a
  // user reading the bell (own rows and broadcasts).
  const std::string from =
      "FROM notifications n LEFT JOIN notification_reads nr ON nr.notification_id=n.id AND nr.user_id=?"
      " WHERE n.read_at IS NULL AND nr.read_at IS NULL AND (n.user_id=? OR (n.user_id IS NULL AND n.id>?))";
  for (bool page : {false, true}) {
    std::string q = page ? "SELECT n.id, nr.read_at " + from + " ORDER BY n.created_at DESC, n.id DESC LIMIT 50"
                         : "SELECT COUNT(*) " + from;
    std::string plan = Plan(q, alice, alice, int64_t{0});
    if (OnMySQL()) {
      // n through one of its indexes, never a full scan; nr by its key.
      EXPECT_TRUE(plan.starts_with("n ")) << plan;
      EXPECT_NE(plan.find(" idx_notifications_"), std::string::npos) << q << "\n" << plan;
      EXPECT_EQ(plan.find("n ALL"), std::string::npos) << q << "\n" << plan;
      EXPECT_NE(plan.find("nr eq_ref PRIMARY\n"), std::string::npos) << q << "\n" << plan;
      continue;
    }
    if (OnPostgres()) {
      EXPECT_NE(plan.find("using idx_notifications_"), std::string::npos) << q << "\n" << plan;
      // nr by its key, or by its user index when the planner hashes the
      // reader's rows (its choice on small tables); never a full scan.
      EXPECT_TRUE(plan.find("using notification_reads_pkey on notification_reads nr") != std::string::npos ||
                  plan.find("on idx_notification_reads_user") != std::string::npos)
          << q << "\n" << plan;
      EXPECT_EQ(plan.find("Seq Scan on notification_reads"), std::string::npos) << q << "\n" << plan;
      continue;
    }
    EXPECT_NE(plan.find("INDEX idx_notifications_"), std::string::npos) << q << "\n" << plan;
    EXPECT_EQ(plan.find("SCAN n\n"), std::string::npos) << q << "\n" << plan;
    EXPECT_NE(plan.find("sqlite_autoindex_notification_reads_1"), std::string::npos) << q << "\n" << plan;
  }
}

}  // namespace
}  // namespace tavmo::db::sqlstore
