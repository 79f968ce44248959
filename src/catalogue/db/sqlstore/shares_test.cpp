// Share and file-request links: lookups, listings, slot reservations under
// concurrency, revocation and the expiry sweep.
#include <algorithm>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "catalogue/db/not_found.h"
#include "catalogue/db/sqlstore/store_fixture.h"
#include "catalogue/db/store_records.h"

namespace tavmo::db::sqlstore {
namespace {

class SharesTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    storage = MakeStorage("sh").ID;
    node = MakeNode(storage, "/report.pdf").ID;
  }

  // A link row as the share service would leave it; returns its id.
  int64_t Link(std::string token, std::optional<int64_t> max_downloads = std::nullopt,
               std::optional<std::string> expires = std::nullopt, std::optional<int64_t> max_uploads = std::nullopt) {
    Exec("INSERT INTO shares (node_id, token, expires_at, max_downloads, max_uploads) VALUES (?, ?, ?, ?, ?)", node,
         token, expires, max_downloads, max_uploads);
    int64_t id = 0;
    EXPECT_TRUE(db_.QueryRow(ctx, "SELECT id FROM shares WHERE token=?", token).Scan(id));
    return id;
  }

  int64_t Column(std::string_view column, int64_t id) {
    int64_t v = -1;
    EXPECT_TRUE(db_.QueryRow(ctx, fmt::format("SELECT {} FROM shares WHERE id=?", column), id).Scan(v));
    return v;
  }

  std::vector<std::string> Tokens(const std::vector<ShareWithMeta>& items) {
    std::vector<std::string> out;
    for (const auto& m : items) out.push_back(m.Share.Token);
    std::ranges::sort(out);
    return out;
  }

  int64_t storage = 0, node = 0;
};

TEST_F(SharesTest, CreateStampsTheTenantAndTokenReadsCheckIt) {
  Exec("INSERT INTO providers (slug, name) VALUES ('acme', 'Acme')");
  int64_t acme = 0, platform = 0;
  ASSERT_TRUE(db_.QueryRow(ctx, "SELECT id FROM providers WHERE slug='acme'").Scan(acme));
  ASSERT_TRUE(db_.QueryRow(ctx, "SELECT id FROM providers WHERE is_supertenant=TRUE").Scan(platform));
  Exec("INSERT INTO provider_storages (provider_id, storage_id) VALUES (?, ?)", acme, storage);

  model::Share s;
  s.NodeID = node;
  s.Token = "tok-new";
  s.CreatedVia = "web";
  s.MaxDownloads = 3;
  s.ExpiresAt = base::Time::max();  // the latest time there is
  auto created = store->CreateShare(ctx, s);
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_GT(created->ID, 0);
  EXPECT_EQ(created->TenantID, acme);
  EXPECT_FALSE(created->HasPin);
  EXPECT_FALSE(base::IsZero(created->CreatedAt));

  auto stored = store->GetShareByID(ctx, created->ID);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Kind, "download") << "an empty kind is stored as download";
  EXPECT_EQ(stored->ExpiresAt, s.ExpiresAt);
  EXPECT_EQ(stored->TenantID, acme);
  int64_t empty_pin = 0, null_limit = 0;
  ASSERT_TRUE(db_.QueryRow(ctx, "SELECT pin_hash='' AND pin_enc='', max_uploads IS NULL FROM shares WHERE id=?",
                           created->ID)
                  .Scan(empty_pin, null_limit));
  EXPECT_EQ(empty_pin, 1) << "no PIN is empty text, not NULL";
  EXPECT_EQ(null_limit, 1);

  auto dup = store->CreateShare(ctx, s);
  EXPECT_FALSE(dup) << "tokens are unique";
  model::Share orphan = s;
  orphan.Token = "tok-orphan";
  orphan.NodeID = 999999;
  auto missing = store->CreateShare(ctx, orphan);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotFound(missing.error()));
  EXPECT_EQ(store->ListSharesByNode(ctx, node)->size(), 1u);

  // Stands while the tenant owns the storage; afterwards the token reads as
  // unknown, while id and listings still find the row.
  EXPECT_TRUE(store->GetShareByToken(ctx, "tok-new"));
  Exec("DELETE FROM provider_storages WHERE provider_id=?", acme);
  EXPECT_TRUE(IsNotFound(store->GetShareByToken(ctx, "tok-new").error()));
  EXPECT_TRUE(store->GetShareByID(ctx, created->ID));
  EXPECT_EQ(store->ListAllShares(ctx, std::nullopt, false, 0, 0)->Total, 1);

  // The platform's own tenant reaches every storage; a deleted one none.
  Exec("UPDATE shares SET tenant_id=? WHERE id=?", platform, created->ID);
  EXPECT_TRUE(store->GetShareByToken(ctx, "tok-new"));
  Exec("UPDATE shares SET tenant_id=424242 WHERE id=?", created->ID);
  EXPECT_TRUE(IsNotFound(store->GetShareByToken(ctx, "tok-new").error()));

  // A storage of no tenant stamps 0.
  int64_t free_node = MakeNode(MakeStorage("free").ID, "/x").ID;
  model::Share plain = s;
  plain.Token = "tok-free";
  plain.NodeID = free_node;
  plain.Kind = "drop";
  plain.PinHash = "$2b$10$hash";
  plain.PinEnc = "sealed";
  auto free_share = store->CreateShare(ctx, plain);
  ASSERT_TRUE(free_share) << free_share.error().message();
  EXPECT_EQ(free_share->TenantID, 0);
  EXPECT_TRUE(free_share->HasPin);
  EXPECT_TRUE(free_share->PinRecoverable);
  auto read = store->GetShareByToken(ctx, "tok-free");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->Kind, "drop");
  EXPECT_EQ(read->PinEnc, "sealed");
}

// Runs reserve on racers threads released together (each statement on a
// connection of its own where the engine has several); the number of
// winners.
int Race(int racers, const std::function<base::Result<bool>()>& reserve) {
  std::atomic<int> won{0}, failed{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < racers; ++i) {
    threads.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      auto r = reserve();
      if (!r) ++failed;
      else if (*r) ++won;
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(failed.load(), 0);
  return won.load();
}

TEST_F(SharesTest, LastDownloadSlotGoesToExactlyOneOfEightRacers) {
  int64_t id = Link("race", 1);
  EXPECT_EQ(Race(8, [&] { return store->ReserveShareDownload(ctx, id); }), 1);
  EXPECT_EQ(Column("download_count", id), 1);
  // Twenty racers for five slots: exactly five.
  int64_t five = Link("race-five", 5);
  EXPECT_EQ(Race(20, [&] { return store->ReserveShareDownload(ctx, five); }), 5);
  EXPECT_EQ(Column("download_count", five), 5);

  // Upload batches of 3 against a cap of 10: three batches fit, no more.
  int64_t drop = Link("race-drop", std::nullopt, std::nullopt, 10);
  EXPECT_EQ(Race(8, [&] { return store->ReserveShareUpload(ctx, drop, 3); }), 3);
  EXPECT_EQ(Column("upload_count", drop), 9);
}

TEST_F(SharesTest, WrongPinsCountUpToTheLockAndNotWhileItHolds) {
  int64_t id = Link("pin");
  base::Time until = std::chrono::floor<std::chrono::seconds>(base::Now() + std::chrono::minutes(15));
  for (int i = 1; i <= 4; ++i) {
    EXPECT_EQ(store->RecordSharePinFailure(ctx, id, 5, until).value_or(true), false) << i;
    EXPECT_EQ(Column("pin_fails", id), i);
  }
  EXPECT_EQ(store->RecordSharePinFailure(ctx, id, 5, until).value_or(false), true) << "the fifth locks";
  EXPECT_EQ(Column("pin_fails", id), 0) << "the count starts again under the lock";
  EXPECT_EQ(store->RecordSharePinFailure(ctx, id, 5, base::Now() + std::chrono::hours(9)).value_or(false), true);
  EXPECT_EQ(Column("pin_fails", id), 0) << "a guess under the lock is not counted";
  EXPECT_EQ(store->GetShareByID(ctx, id)->LockedUntil, until) << "nor does it move the lock";

  // Once the lock has passed, guesses count again.
  Exec("UPDATE shares SET locked_until=? WHERE id=?", base::Now() - std::chrono::seconds(5), id);
  EXPECT_EQ(store->RecordSharePinFailure(ctx, id, 5, until).value_or(true), false);
  EXPECT_EQ(Column("pin_fails", id), 1);
  EXPECT_FALSE(store->GetShareByID(ctx, id)->LockedUntil) << "the old lock is gone";

  // Eight guesses at once against a limit of five: the link ends locked.
  int64_t raced = Link("pin-race");
  EXPECT_GE(Race(8, [&] { return store->RecordSharePinFailure(ctx, raced, 5, until); }), 1);
  auto after = store->GetShareByID(ctx, raced);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->LockedUntil, until);
}

TEST_F(SharesTest, DownloadSlotsFollowTheLimit) {
  int64_t open = Link("open");
  for (int i = 0; i < 5; ++i) EXPECT_EQ(store->ReserveShareDownload(ctx, open).value_or(false), true);
  int64_t none = Link("none", 0);
  EXPECT_EQ(store->ReserveShareDownload(ctx, none).value_or(true), false) << "a limit of 0 allows nothing";

  int64_t two = Link("two", 2);
  EXPECT_EQ(store->ReserveShareDownload(ctx, two).value_or(false), true);
  EXPECT_EQ(store->ReserveShareDownload(ctx, two).value_or(false), true);
  EXPECT_EQ(store->ReserveShareDownload(ctx, two).value_or(true), false);
  ASSERT_TRUE(store->ReleaseShareDownload(ctx, two));
  EXPECT_EQ(store->ReserveShareDownload(ctx, two).value_or(false), true);
  EXPECT_EQ(Column("download_count", two), 2);

  for (int i = 0; i < 3; ++i) ASSERT_TRUE(store->ReleaseShareDownload(ctx, two));
  EXPECT_EQ(Column("download_count", two), 0) << "releases stop at 0";
  EXPECT_EQ(store->ReserveShareDownload(ctx, 999999).value_or(true), false);

  // The plain counters take no notice of the limit.
  ASSERT_TRUE(store->IncrementShareDownload(ctx, none));
  ASSERT_TRUE(store->IncrementShareVisit(ctx, none));
  EXPECT_EQ(Column("download_count", none), 1);
  EXPECT_EQ(Column("visit_count", none), 1);
}

TEST_F(SharesTest, UploadSlotsAreReservedAllOrNothing) {
  int64_t id = Link("drop", std::nullopt, std::nullopt, 10);
  Exec("UPDATE shares SET upload_count=8 WHERE id=?", id);
  struct Step {
    int64_t count;
    bool reserved;
    int64_t after;
  };
  for (Step s : {Step{3, false, 8}, Step{0, false, 8}, Step{-1, false, 8}, Step{2, true, 10}, Step{1, false, 10}}) {
    auto r = store->ReserveShareUpload(ctx, id, s.count);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, s.reserved) << s.count;
    EXPECT_EQ(Column("upload_count", id), s.after) << s.count;
  }
  ASSERT_TRUE(store->ReleaseShareUpload(ctx, id, 4));
  EXPECT_EQ(Column("upload_count", id), 6);
  ASSERT_TRUE(store->ReleaseShareUpload(ctx, id, 0));
  EXPECT_EQ(Column("upload_count", id), 6);
  Exec("UPDATE shares SET upload_count=3 WHERE id=?", id);
  ASSERT_TRUE(store->ReleaseShareUpload(ctx, id, 5));
  EXPECT_EQ(Column("upload_count", id), 0);

  int64_t open = Link("open-drop");
  EXPECT_EQ(store->ReserveShareUpload(ctx, open, 0).value_or(true), false);
  EXPECT_EQ(Column("upload_count", open), 0);
  EXPECT_EQ(store->ReserveShareUpload(ctx, open, 500).value_or(false), true);
}

TEST_F(SharesTest, ReadsByTokenIdAndNode) {
  int64_t id = Link("tok-a", 3);
  Exec("UPDATE shares SET pin_hash='$2b$hash', pin_enc='sealed', created_at='2024-01-01 00:00:00' WHERE id=?", id);
  int64_t newer = Link("tok-b");
  auto by_token = store->GetShareByToken(ctx, "tok-a");
  ASSERT_TRUE(by_token) << by_token.error().message();
  EXPECT_EQ(by_token->ID, id);
  EXPECT_TRUE(by_token->HasPin);
  EXPECT_TRUE(by_token->PinRecoverable);
  EXPECT_EQ(by_token->MaxDownloads, 3);
  EXPECT_EQ(by_token->Kind, "download");
  EXPECT_TRUE(IsNotFound(store->GetShareByToken(ctx, "TOK-A").error())) << "exact match";
  EXPECT_TRUE(IsNotFound(store->GetShareByID(ctx, 999999).error()));
  auto by_id = store->GetShareByID(ctx, newer);
  ASSERT_TRUE(by_id);
  EXPECT_FALSE(by_id->HasPin);

  auto list = store->ListSharesByNode(ctx, node);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].ID, newer) << "newest first";

  ASSERT_TRUE(store->UpdateShareAppState(ctx, id, "   "));
  EXPECT_EQ(store->GetShareByID(ctx, id)->StateJSON, "{}");
  ASSERT_TRUE(store->UpdateShareAppState(ctx, id, " {\"step\":2} "));
  EXPECT_EQ(store->GetShareByID(ctx, id)->StateJSON, " {\"step\":2} ");

  base::Time until = base::FromCivil({2030, 1, 2, 3, 4, 5, 0});
  ASSERT_TRUE(store->UpdateSharePinLock(ctx, id, 5, until));
  auto locked = store->GetShareByID(ctx, id);
  ASSERT_TRUE(locked);
  EXPECT_EQ(locked->PinFails, 5);
  EXPECT_EQ(locked->LockedUntil, until);
  ASSERT_TRUE(store->UpdateSharePinLock(ctx, id, 0, std::nullopt));
  EXPECT_FALSE(store->GetShareByID(ctx, id)->LockedUntil);

  ASSERT_TRUE(store->DeleteShare(ctx, id));
  ASSERT_TRUE(store->DeleteShare(ctx, id));
  EXPECT_TRUE(IsNotFound(store->GetShareByID(ctx, id).error()));
}

TEST_F(SharesTest, ActiveListingsCountVisitsForAppPages) {
  Link("plain", 5);
  Exec("UPDATE shares SET visit_count=5 WHERE token='plain'");
  Link("app-page", 5);
  Exec("INSERT INTO app_plugins (name) VALUES ('viewer')");
  Exec("UPDATE shares SET plugin_id=(SELECT id FROM app_plugins WHERE name='viewer'), page_id='p', visit_count=5"
       " WHERE token='app-page'");
  Link("exhausted", 1);
  Exec("UPDATE shares SET download_count=1 WHERE token='exhausted'");
  Link("expired", std::nullopt, "2000-01-01 00:00:00");
  Link("future", std::nullopt, "2999-01-01 00:00:00");

  auto all = store->ListAllShares(ctx, std::nullopt, false, 0, 0);
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_EQ(all->Total, 5);
  auto active = store->ListAllShares(ctx, std::nullopt, true, 0, 0);
  ASSERT_TRUE(active);
  EXPECT_EQ(Tokens(active->Items), (std::vector<std::string>{"future", "plain"}));
  EXPECT_EQ(active->Total, 2);
  const auto& item = active->Items[0];
  EXPECT_EQ(item.NodePath, "/report.pdf");
  EXPECT_EQ(item.StorageName, "sh");
  EXPECT_EQ(item.CreatorEmail, "");

  auto apps = store->ListAppPluginShares(ctx, 0, false, 10, 0);
  ASSERT_TRUE(apps);
  ASSERT_EQ(apps->Items.size(), 1u);
  EXPECT_EQ(apps->Items[0].PluginName, "viewer");
  EXPECT_EQ(apps->Items[0].Share.PageID, "p");
  EXPECT_EQ(store->ListAppPluginShares(ctx, 0, true, 10, 0)->Total, 0);
  EXPECT_EQ(store->ListAppPluginShares(ctx, apps->Items[0].Share.PluginID + 1, false, 10, 0)->Total, 0);

  // The dashboard figure looks at expiry only, not at download limits.
  EXPECT_EQ(store->CountTotalShares(ctx).value_or(-1), 4);
}

TEST_F(SharesTest, ExpiriesPastTheLastTimeReadAsItNotWrapped) {
  // Times are nanoseconds in 64 bits (1677 to 2262); a stored expiry
  // beyond that is the last instant, still in the future.
  struct Case {
    const char* stored;
    base::Time want;
  } cases[] = {
      {"2999-01-01 00:00:00", base::Time::max()},
      {"9999-12-31 23:59:59", base::Time::max()},
      {"2262-04-12 00:00:00", base::Time::max()},
      {"2200-06-01 12:30:00", base::FromCivil({2200, 6, 1, 12, 30, 0, 0})},
      {"1970-01-02 00:00:00", base::FromUnixSeconds(86400)},
  };
  for (const auto& c : cases) {
    int64_t id = Link(std::string("far-") + c.stored, std::nullopt, c.stored);
    auto got = store->GetShareByID(ctx, id);
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_TRUE(got->ExpiresAt) << c.stored;
    EXPECT_EQ(*got->ExpiresAt, c.want) << c.stored;
  }
  EXPECT_GT(*store->GetShareByID(ctx, Link("far-read", std::nullopt, "2999-01-01 00:00:00"))->ExpiresAt, base::Now());
}

TEST_F(SharesTest, ListingsPageAndCapTheirLimit) {
  Exec("INSERT INTO users (email) VALUES ('owner@example.test')");
  int64_t owner = 0;
  ASSERT_TRUE(db_.QueryRow(ctx, "SELECT id FROM users").Scan(owner));
  Exec("INSERT INTO shares (node_id, token, created_by) " + Series(1005) + " SELECT ?, " + Concat("'bulk'", "x") +
           (OnPostgres() ? ", CASE WHEN x<=3 THEN CAST(? AS BIGINT) END FROM c" : ", CASE WHEN x<=3 THEN ? END FROM c"),
       node, owner);
  struct Case {
    int64_t limit, offset;
    size_t want;
  };
  for (Case c : {Case{0, 0, 50}, Case{-1, 0, 50}, Case{5000, 0, 1000}, Case{10, 1000, 5}, Case{10, -5, 10}}) {
    auto page = store->ListAllShares(ctx, std::nullopt, false, c.limit, c.offset);
    ASSERT_TRUE(page) << page.error().message();
    EXPECT_EQ(page->Items.size(), c.want) << c.limit << " " << c.offset;
    EXPECT_EQ(page->Total, 1005);
  }
  auto mine = store->ListAllShares(ctx, owner, false, 0, 0);
  ASSERT_TRUE(mine);
  EXPECT_EQ(mine->Total, 3);
  ASSERT_EQ(mine->Items.size(), 3u);
  EXPECT_EQ(mine->Items[0].CreatorEmail, "owner@example.test");
}

TEST_F(SharesTest, RevocationEndsTheLinkAndTheSweepRemovesOnlyEndedLinks) {
  int64_t revoked = Link("revoked");
  int64_t expired = Link("expired", std::nullopt, "2000-01-01 00:00:00");
  int64_t future = Link("future", std::nullopt, "2999-01-01 00:00:00");
  int64_t forever = Link("forever");
  int64_t used_up = Link("used-up", 1);
  Exec("UPDATE shares SET download_count=1 WHERE id=?", used_up);

  ASSERT_TRUE(store->RevokeShare(ctx, revoked));
  auto r = store->GetShareByID(ctx, revoked);
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->ExpiresAt);
  EXPECT_TRUE(store->GetShareByToken(ctx, "revoked")) << "still readable until swept";
  auto active = store->ListAllShares(ctx, std::nullopt, true, 0, 0);
  ASSERT_TRUE(active);
  EXPECT_EQ(Tokens(active->Items), (std::vector<std::string>{"forever", "future"})) << "revoked is not active at once";
  auto listed = store->ListAllShares(ctx, std::nullopt, false, 0, 0);
  ASSERT_TRUE(listed);
  for (const auto& m : listed->Items) EXPECT_EQ(m.Share.RevokedAt.has_value(), m.Share.ID == revoked);

  // The database clock has whole seconds: the revocation is strictly in
  // the past once the next second has begun.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  ASSERT_TRUE(store->DeleteExpiredShares(ctx));
  for (int64_t gone : {revoked, expired})
    EXPECT_TRUE(IsNotFound(store->GetShareByID(ctx, gone).error())) << gone;
  for (int64_t kept : {future, forever, used_up}) EXPECT_TRUE(store->GetShareByID(ctx, kept)) << kept;
}

}  // namespace
}  // namespace tavmo::db::sqlstore
