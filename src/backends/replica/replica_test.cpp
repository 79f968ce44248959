#include "backends/replica/replica.h"

#include <gtest/gtest.h>

#include "catalogue/db/sqlstore/store_fixture.h"
#include "catalogue/db/store.h"

namespace tavmo::replica {
namespace {

TEST(FolderName, CleansNamesForEveryKindOfTarget) {
  struct Case {
    std::string name;
    int64_t id;
    std::string want;
  };
  const Case cases[] = {
      {"Team Files", 1, "Team Files"},
      {"  Team Files  ", 1, "Team Files"},
      {"a/b:c", 1, "a-b-c"},
      {"a//\\::b", 1, "a-b"},
      {"x-y", 1, "x-y"},
      {"Fotoğraflar_2024.v2", 1, "Fotoğraflar_2024.v2"},
      {"写真 2024", 1, "写真 2024"},
      {"-..- ", 7, "storage-7"},
      {". . .", 7, "storage-7"},
      {"", 3, "storage-3"},
      {"CON", 4, "CON-4"},
      {"con", 4, "con-4"},
      {"Aux.backup", 7, "Aux-7.backup"},
      {"lpt9.a.b", 2, "lpt9-2.a.b"},
      {"COM10", 5, "COM10"},
      {"CONSOLE", 5, "CONSOLE"},
      {"nul?", 6, "nul-6"},
      {std::string(70, 'a'), 1, std::string(64, 'a')},
      {std::string(63, 'a') + " b", 1, std::string(63, 'a')},
  };
  for (const auto& c : cases) EXPECT_EQ(FolderName(c.name, c.id), c.want) << c.name;
}

class Folders : public db::sqlstore::StoreTest {
 protected:
  int64_t target() {
    model::ReplicationTarget t;
    t.Name = "offsite";
    t.Driver = "local";
    t.ConfigJSON.text = "{}";
    t.Mode = "async";
    t.Enabled = true;
    auto r = store->CreateReplicationTarget(ctx, t);
    EXPECT_TRUE(r) << r.error().message();
    return r ? r->ID : 0;
  }
};

TEST_F(Folders, EachStorageKeepsAFolderOfItsOwnOnATarget) {
  int64_t t = target();
  model::Storage a = MakeStorage("Photos");
  model::Storage b = MakeStorage("Photos ");
  model::Storage c = MakeStorage("photos");
  auto fa = EnsureFolder(ctx, *store, &a, t);
  ASSERT_TRUE(fa) << fa.error().message();
  EXPECT_EQ(*fa, "Photos");
  auto fb = EnsureFolder(ctx, *store, &b, t);
  ASSERT_TRUE(fb) << fb.error().message();
  EXPECT_EQ(*fb, "Photos-" + std::to_string(b.ID));
  auto fc = EnsureFolder(ctx, *store, &c, t);
  ASSERT_TRUE(fc) << fc.error().message();
  EXPECT_EQ(*fc, "photos-" + std::to_string(c.ID)) << "folders compare without case";
  auto link = store->GetReplicaLink(ctx, c.ID);
  ASSERT_TRUE(link && *link);
  EXPECT_EQ((*link)->FolderKey, "photos-" + std::to_string(c.ID));

  // A rename keeps the folder; a storage whose clash form is taken too
  // gets storage-<id>.
  a.Name = "Holiday";
  EXPECT_EQ(*EnsureFolder(ctx, *store, &a, t), "Photos");
  // Storage names are unique, so d takes the name "photos" only in hand:
  // "photos" is taken (by a) and "photos-<d>" is made taken by e.
  model::Storage d = MakeStorage("d");
  d.Name = "photos";
  model::Storage e = MakeStorage("e");
  ASSERT_TRUE(store->PutReplicaLink(ctx, model::ReplicaLink{e.ID, t, "photos-" + std::to_string(d.ID),
                                                            "photos-" + std::to_string(d.ID), 1}));
  EXPECT_EQ(*EnsureFolder(ctx, *store, &d, t), "storage-" + std::to_string(d.ID));

  // A long name cut to 52 before the id on a clash.
  model::Storage l1 = MakeStorage(std::string(70, 'L'));
  model::Storage l2 = MakeStorage(std::string(70, 'L') + "2");
  EXPECT_EQ(*EnsureFolder(ctx, *store, &l1, t), std::string(64, 'L'));
  EXPECT_EQ(*EnsureFolder(ctx, *store, &l2, t), std::string(52, 'L') + "-" + std::to_string(l2.ID));

  auto none = EnsureFolder(ctx, *store, nullptr, t);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "replica: no storage or target to choose a folder for");
}

TEST_F(Folders, TheRulesEngineReadsRulesAndDefaultModeAndReloads) {
  auto [engine, reloader] = NewRulesEngine(store);
  EXPECT_EQ(engine->Match("keep/a.txt"), "mirror");
  model::ReplicaRuleInput in{"keep/**", "append_only", 5, true, "kept"};
  ASSERT_TRUE(store->CreateReplicaRule(ctx, in));
  EXPECT_EQ(engine->Match("keep/a.txt"), "mirror") << "rules change only on reload";
  ASSERT_TRUE(reloader->Reload(ctx));
  EXPECT_EQ(engine->Match("keep/a.txt"), "append_only");
  model::ReplicaSettings s;
  s.DefaultMode = "skip";
  ASSERT_TRUE(store->UpsertReplicaSettings(ctx, s));
  ASSERT_TRUE(reloader->Reload(ctx));
  EXPECT_EQ(engine->Match("other.txt"), "skip");
  EXPECT_EQ(engine->Match("keep/a.txt"), "append_only");
  // A listing that fails leaves no rules and "mirror".
  (void)store->Close();
  ASSERT_TRUE(reloader->Reload(ctx));
  EXPECT_EQ(engine->Match("keep/a.txt"), "mirror");
  store.reset();
}

TEST_F(Folders, TheRecorderKeepsOneRowPerPathAndOperation) {
  model::Storage a = MakeStorage("Docs");
  FailureRecorder rec(store, a.ID);
  ASSERT_TRUE(rec.Record(ctx, "x/a.txt", "write", "REPLICA_WRITE_FAIL", "disk full"));
  ASSERT_TRUE(rec.Record(ctx, "x/a.txt", "write", "REPLICA_KIND_CONFLICT", "a folder"));
  ASSERT_TRUE(rec.Record(ctx, "x/a.txt", "move", "REPLICA_MOVE_FAIL", "no"));
  ASSERT_TRUE(rec.Resolve(ctx, "x/a.txt", "write"));
  auto page = store->ListReplicaFailures(ctx, true, 100, 0);
  ASSERT_TRUE(page) << page.error().message();
  ASSERT_EQ(page->Items.size(), 1u);
  EXPECT_EQ(page->Items[0].Op, "move");
  auto all = store->ListReplicaFailures(ctx, false, 100, 0);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->Items.size(), 2u);
  for (const auto& f : all->Items) {
    if (f.Op == "write") {
      EXPECT_EQ(f.Attempts, 2);
      EXPECT_EQ(f.ErrorCode, "REPLICA_KIND_CONFLICT");
      EXPECT_TRUE(f.ResolvedAt.has_value());
    }
  }
}

}  // namespace
}  // namespace tavmo::replica
