// Stars and other per-user node meta, tags and their links, the per-person
// pages over meta entries and the preference document list.
#include <gtest/gtest.h>

#include "catalogue/db/not_found.h"
#include "catalogue/db/sqlstore/access_fixture.h"
#include "catalogue/listorder/listorder.h"
#include "catalogue/model/apps.h"

namespace tavmo::db::sqlstore {
namespace {

class NodeMetaTest : public AccessTest {
 protected:
  void SetUp() override {
    AccessTest::SetUp();
    s = MakeStorage("files").ID;
    alice = MakeUser("alice@example.com");
    bob = MakeUser("bob@example.com");
  }
  // Sets the entry's time, so orders by time are deterministic.
  void StampMeta(int64_t user, int64_t node, std::string_view key, std::string_view at) {
    Exec("UPDATE user_node_meta SET updated_at=? WHERE user_id=? AND node_id=? AND meta_key=?", at, user, node, key);
  }
  static IDs NodeIDs(const std::vector<model::Node>& nodes) {
    IDs out;
    for (const auto& n : nodes) out.push_back(n.ID);
    return out;
  }
  model::Tag Personal(int64_t owner, std::string name) {
    model::Tag t;
    t.Kind = "personal";
    t.OwnerID = owner;
    t.Name = name;
    t.Key = name;
    return store->CreateTag(ctx, t).value();
  }
  model::Tag Team(int64_t tenant, std::string name) {
    model::Tag t;
    t.Kind = "team";
    t.TenantID = tenant;
    t.Name = name;
    t.Key = name;
    return store->CreateTag(ctx, t).value();
  }
  int64_t s = 0, alice = 0, bob = 0;
};

TEST_F(NodeMetaTest, StarsAndTagsAreFoundByTheirOwnerOnly) {
  auto a = MakeNode(s, "/a.txt"), b = MakeNode(s, "/b.txt"), c = MakeNode(s, "/c.txt");
  ASSERT_TRUE(store->SetUserNodeMeta(ctx, alice, a.ID, "starred", "1"));
  ASSERT_TRUE(store->SetUserNodeMeta(ctx, alice, b.ID, "starred", "1"));
  StampMeta(alice, a.ID, "starred", "2026-01-01 10:00:00");
  StampMeta(alice, b.ID, "starred", "2026-01-02 10:00:00");
  model::Tag red = Personal(alice, "red");
  ASSERT_TRUE(store->LinkNodeTags(ctx, c.ID, {red.ID}, {}));
  ASSERT_TRUE(store->LinkNodeTags(ctx, a.ID, {red.ID}, {}));

  EXPECT_EQ(NodeIDs(store->ListNodesByUserMeta(ctx, alice, "starred", 10).value()), (IDs{b.ID, a.ID}));
  EXPECT_EQ(store->GetUserNodeMeta(ctx, alice, a.ID, "starred").value(), "1");
  model::TagQuery mine{alice, false, std::nullopt};
  ASSERT_EQ(store->ListTags(ctx, mine).value().size(), 1u);
  EXPECT_EQ(store->ListTags(ctx, mine).value()[0].Name, "red");
  IDs tagged = NodeIDs(store->ListNodesByTagIDs(ctx, {red.ID}, 0).value());
  std::sort(tagged.begin(), tagged.end());
  EXPECT_EQ(tagged, (IDs{a.ID, c.ID}));
  EXPECT_EQ(store->ListTagPlacements(ctx, mine).value().size(), 2u);

  // Bob sees none of it.
  EXPECT_TRUE(store->ListNodesByUserMeta(ctx, bob, "starred", 10).value().empty());
  EXPECT_TRUE(IsNotFound(store->GetUserNodeMeta(ctx, bob, a.ID, "starred").error()));
  model::TagQuery his{bob, false, std::nullopt};
  EXPECT_TRUE(store->ListTags(ctx, his).value().empty());
  EXPECT_TRUE(store->ListTagPlacements(ctx, his).value().empty());
  EXPECT_TRUE(store->UserNodeMetaPage(ctx, bob, "starred", {}, 0, 0).value().Items.empty());
  EXPECT_TRUE(store->UserNodeMetaAt(ctx, bob, "starred", {a.ID, b.ID}).value().empty());
  // A user id of 0 never stands for everyone.
  EXPECT_TRUE(store->UserNodeMetaAt(ctx, 0, "starred", {a.ID, b.ID}).value().empty());
  EXPECT_TRUE(store->ListNodesByUserMeta(ctx, 0, "starred", 10).value().empty());
}

TEST_F(NodeMetaTest, MetaEntriesReplaceMatchPrefixesAndSkipTheTrash) {
  auto a = MakeNode(s, "/a.txt"), gone = MakeNode(s, "/gone.txt");
  ASSERT_TRUE(store->SetUserNodeMeta(ctx, alice, a.ID, "color", "red"));
  StampMeta(alice, a.ID, "color", "2020-01-01 00:00:00");
  ASSERT_TRUE(store->SetUserNodeMeta(ctx, alice, a.ID, "color", "blue"));
  EXPECT_EQ(store->GetUserNodeMeta(ctx, alice, a.ID, "color").value(), "blue");
  int64_t rows = 0;
  std::string at;
  ASSERT_TRUE(db_.QueryRow(ctx, "SELECT COUNT(*), MAX(updated_at) FROM user_node_meta WHERE meta_key='color'")
                  .Scan(rows, at));
  EXPECT_EQ(rows, 1);
  EXPECT_GT(at, "2020-01-01 00:00:00");

  Exec("INSERT INTO user_node_meta (user_id, node_id, meta_key, value) VALUES (?, ?, 'note', NULL)", alice, a.ID);
  EXPECT_EQ(store->GetUserNodeMeta(ctx, alice, a.ID, "note").value(), "");
  ASSERT_TRUE(store->SetUserNodeMeta(ctx, alice, a.ID, "c0lor", "x"));
  EXPECT_EQ(store->ListUserNodeMetaForNode(ctx, alice, a.ID, "c_l").value(),
            (StringMap{{"c0lor", "x"}, {"color", "blue"}}));
  EXPECT_EQ(store->ListUserNodeMetaForNode(ctx, alice, a.ID, "").value().size(), 3u);
  ASSERT_TRUE(store->DeleteUserNodeMeta(ctx, alice, a.ID, "c0lor"));
  EXPECT_EQ(store->ListUserNodeMetaForNode(ctx, alice, a.ID, "c").value().size(), 1u);

  ASSERT_TRUE(store->SetUserNodeMeta(ctx, alice, gone.ID, "color", "x"));
  ASSERT_TRUE(store->SoftDeleteNode(ctx, gone.ID));
  EXPECT_EQ(NodeIDs(store->ListNodesByUserMeta(ctx, alice, "color", 0).value()), (IDs{a.ID}));
  auto page = store->UserNodeMetaPage(ctx, alice, "color", {}, 0, 0).value();
  EXPECT_EQ(page.Total, 1);
  EXPECT_EQ(store->UserNodeMetaAt(ctx, alice, "color", {a.ID, gone.ID}).value().size(), 2u);
}

TEST_F(NodeMetaTest, LinkingKeepsOneLinkAndDropsTagsWithoutLinks) {
  auto a = MakeNode(s, "/a"), b = MakeNode(s, "/b");
  model::Tag t = Personal(alice, "t"), u = Personal(alice, "u");
  ASSERT_TRUE(store->LinkNodeTags(ctx, a.ID, {t.ID, t.ID}, {}));
  ASSERT_TRUE(store->LinkNodeTags(ctx, a.ID, {t.ID}, {}));
  ASSERT_TRUE(store->LinkNodeTags(ctx, b.ID, {t.ID, u.ID}, {}));
  EXPECT_EQ(store->ListNodeTags(ctx, a.ID).value().size(), 1u);
  EXPECT_EQ(store->ListNodesByTagIDs(ctx, {t.ID, u.ID}, 20000).value().size(), 2u);  // b once
  EXPECT_TRUE(store->ListNodesByTagIDs(ctx, {}, 10).value().empty());

  ASSERT_TRUE(store->LinkNodeTags(ctx, a.ID, {}, {t.ID}));  // b still has t
  EXPECT_EQ(store->ListTags(ctx, {alice, false, std::nullopt}).value().size(), 2u);
  ASSERT_TRUE(store->LinkNodeTags(ctx, b.ID, {u.ID}, {u.ID, t.ID}));  // adds run first
  EXPECT_TRUE(store->ListTags(ctx, {alice, false, std::nullopt}).value().empty());

  // A missing node fails on its foreign key and changes nothing.
  model::Tag v = Personal(alice, "v");
  ASSERT_TRUE(store->LinkNodeTags(ctx, a.ID, {v.ID}, {}));
  EXPECT_FALSE(store->LinkNodeTags(ctx, 999999, {v.ID}, {}));
  // A missing tag after a good one rolls the good link back too.
  model::Tag w = Personal(alice, "w");
  EXPECT_FALSE(store->LinkNodeTags(ctx, b.ID, {w.ID, 424242}, {}));
  EXPECT_TRUE(store->ListNodeTags(ctx, b.ID).value().empty());
  // Inside a carried transaction it refuses.
  auto st = store->WithTx(ctx, [&](const base::Context& tctx) -> base::Status {
    return store->LinkNodeTags(tctx, a.ID, {v.ID}, {});
  });
  EXPECT_TRUE(base::Is(st.error(), kErrOwnTx));
}

TEST_F(NodeMetaTest, TagVisibilityAndUniqueness) {
  model::Tag mine = Personal(alice, "x");
  model::Tag t1 = Team(1, "x"), t2 = Team(2, "y");
  model::Tag dup;
  dup.Kind = "personal";
  dup.OwnerID = alice;
  dup.Name = "X";
  dup.Key = "x";
  EXPECT_FALSE(store->CreateTag(ctx, dup));
  auto ids = [&](model::TagQuery q) {
    IDs out;
    auto tags = store->ListTags(ctx, q).value();
    for (const auto& t : tags) out.push_back(t.ID);
    return out;
  };
  EXPECT_EQ(ids({0, true, IDs{}}), IDs{});
  EXPECT_EQ(ids({0, true, std::nullopt}), (IDs{t1.ID, t2.ID}));
  EXPECT_EQ(ids({0, true, IDs{2}}), (IDs{t2.ID}));
  EXPECT_EQ(ids({alice, true, IDs{1}}), (IDs{mine.ID, t1.ID}));
  EXPECT_EQ(ids({0, false, std::nullopt}), IDs{});
  auto read = store->ListTags(ctx, {0, true, IDs{1}}).value().at(0);
  EXPECT_EQ(read.TenantID, std::optional<int64_t>(1));
  EXPECT_FALSE(read.OwnerID);
  EXPECT_EQ(read.Key, "x");
}

TEST_F(NodeMetaTest, MetaPagesFollowTheOrderAskedFor) {
  auto dir = MakeNode(s, "/Zdir", "dir");
  auto big = MakeNode(s, "/alpha", "file", std::nullopt, 900);
  auto small = MakeNode(s, "/Beta", "file", std::nullopt, 10);
  Exec("UPDATE nodes SET backend_mtime=NULL, created_at='2026-01-05 00:00:00' WHERE id=?", big.ID);
  Exec("UPDATE nodes SET backend_mtime='2026-01-03 00:00:00' WHERE id=?", small.ID);
  for (auto* n : {&dir, &big, &small}) ASSERT_TRUE(store->SetUserNodeMeta(ctx, alice, n->ID, "starred", "1"));
  StampMeta(alice, dir.ID, "starred", "2026-01-02 00:00:00");
  StampMeta(alice, big.ID, "starred", "2026-01-01 00:00:00");
  StampMeta(alice, small.ID, "starred", "2026-01-03 00:00:00");
  auto order = [&](std::string key, bool desc, int64_t limit = 0) {
    listorder::Order o;
    o.Key = key;
    o.Desc = desc;
    IDs out;
    auto page = store->UserNodeMetaPage(ctx, alice, "starred", o, limit, -3).value();
    EXPECT_EQ(page.Total, 3);
    for (const auto& e : page.Items) out.push_back(e.NodeID);
    return out;
  };
  EXPECT_EQ(order("name", false), (IDs{dir.ID, big.ID, small.ID}));
  EXPECT_EQ(order("name", true), (IDs{dir.ID, small.ID, big.ID}));
  EXPECT_EQ(order("type", true), order("name", true));
  EXPECT_EQ(order("size", true), (IDs{dir.ID, big.ID, small.ID}));
  EXPECT_EQ(order("modified", true), (IDs{dir.ID, big.ID, small.ID}));
  EXPECT_EQ(order("when", true), (IDs{small.ID, dir.ID, big.ID}));
  EXPECT_EQ(order("when", false, 1), (IDs{big.ID}));

  auto at = store->UserNodeMetaAt(ctx, alice, "starred", {small.ID, 777}).value();
  ASSERT_EQ(at.size(), 1u);
  EXPECT_EQ(base::FormatCatalogue(at[small.ID]), "2026-01-03 00:00:00");
}

TEST_F(NodeMetaTest, PageSizeAndBatchesHaveBounds) {
  IDs all;
  for (int i = 0; i < 60; ++i) {
    auto n = MakeNode(s, "/f" + std::to_string(i));
    ASSERT_TRUE(store->SetUserNodeMeta(ctx, alice, n.ID, "starred", "1"));
    all.push_back(n.ID);
  }
  EXPECT_EQ(store->UserNodeMetaPage(ctx, alice, "starred", {}, 0, 0).value().Items.size(), 50u);
  EXPECT_EQ(store->UserNodeMetaPage(ctx, alice, "starred", {}, 5000, 0).value().Items.size(), 60u);
  EXPECT_EQ(store->ListNodesByUserMeta(ctx, alice, "starred", 0).value().size(), 50u);
  // 1200 ids run in three batches and merge into one map.
  IDs many = all;
  for (int64_t i = 0; many.size() < 1200; ++i) many.push_back(1000000 + i);
  EXPECT_EQ(store->UserNodeMetaAt(ctx, alice, "starred", many).value().size(), 60u);
}

TEST_F(NodeMetaTest, PreferenceDocumentsListLatestFirstThenBySurface) {
  ASSERT_TRUE(store->SetUserPrefs(ctx, alice, "web", "{\"a\":1}"));
  ASSERT_TRUE(store->SetUserPrefs(ctx, alice, "desktop", "{}"));
  ASSERT_TRUE(store->SetUserPrefs(ctx, alice, "mobile", ""));
  Exec("UPDATE user_prefs SET updated_at='2026-01-01 00:00:00' WHERE surface IN ('web', 'desktop')");
  Exec("UPDATE user_prefs SET updated_at='2026-01-02 00:00:00', doc=NULL WHERE surface='mobile'");
  auto docs = store->ListUserPrefs(ctx, alice).value();
  ASSERT_EQ(docs.size(), 3u);
  EXPECT_EQ(docs[0].Surface, "mobile");
  EXPECT_EQ(docs[0].Doc, "");
  EXPECT_EQ(docs[1].Surface, "desktop");
  EXPECT_EQ(docs[2].Surface, "web");
  EXPECT_EQ(docs[2].Doc, "{\"a\":1}");
  EXPECT_TRUE(store->ListUserPrefs(ctx, bob).value().empty());
}

TEST_F(NodeMetaTest, PreferenceSwapWritesOnlyOverTheDocumentItWasGiven) {
  auto doc = [&] { return store->GetUserPrefs(ctx, alice, "account").value(); };
  // No row yet: only a swap from the blank document takes.
  EXPECT_FALSE(store->SwapUserPrefs(ctx, alice, "account", "{}", "{\"a\":1}").value());
  EXPECT_TRUE(store->SwapUserPrefs(ctx, alice, "account", "", "{\"a\":1}").value());
  EXPECT_EQ(doc(), "{\"a\":1}");
  // A second writer that read the blank document comes too late.
  EXPECT_FALSE(store->SwapUserPrefs(ctx, alice, "account", "", "{\"b\":2}").value());
  EXPECT_EQ(doc(), "{\"a\":1}");
  // Text that differs only in case or accents is another document.
  EXPECT_FALSE(store->SwapUserPrefs(ctx, alice, "account", "{\"A\":1}", "{\"c\":3}").value());
  EXPECT_TRUE(store->SwapUserPrefs(ctx, alice, "account", "{\"a\":1}", "{\"a\":1}").value());
  EXPECT_FALSE(store->SwapUserPrefs(ctx, alice, "account", "{\"b\":2}", "{\"b\":2}").value());
  EXPECT_TRUE(store->SwapUserPrefs(ctx, alice, "account", "{\"a\":1}", "{\"é\":1}").value());
  EXPECT_FALSE(store->SwapUserPrefs(ctx, alice, "account", "{\"e\":1}", "{}").value());
  EXPECT_EQ(doc(), "{\"é\":1}");
  // A stored NULL or empty document counts as blank.
  Exec("UPDATE user_prefs SET doc=NULL WHERE surface='account'");
  EXPECT_TRUE(store->SwapUserPrefs(ctx, alice, "account", "", "{\"d\":4}").value());
  EXPECT_EQ(doc(), "{\"d\":4}");
  EXPECT_EQ(store->GetUserPrefs(ctx, bob, "account").value(), "");
}

}  // namespace
}  // namespace tavmo::db::sqlstore
