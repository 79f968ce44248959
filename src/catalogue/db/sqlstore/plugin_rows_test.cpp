#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "catalogue/db/not_found.h"
#include "catalogue/db/sqlstore/store_fixture.h"
#include "catalogue/model/accounts.h"
#include "catalogue/model/apps.h"
#include "catalogue/model/sharing.h"

namespace tavmo::db::sqlstore {
namespace {

class PluginRowsTest : public StoreTest {
 protected:
  model::AppPlugin pluginRowsApp(std::string name) {
    model::AppPlugin p;
    p.Name = std::move(name);
    p.Version = "1.0.0";
    p.LabelJSON = "   ";
    p.ManifestJSON = R"( {"id":"x"})";
    p.Enabled = true;
    auto r = store->CreateAppPlugin(ctx, p);
    EXPECT_TRUE(r) << r.error().message();
    return r.value_or(p);
  }
  int64_t pluginRowsCount(std::string_view table, int64_t plugin) {
    int64_t n = -1;
    EXPECT_TRUE(db_.QueryRow(ctx, "SELECT COUNT(*) FROM " + std::string(table) + " WHERE plugin_id=?", plugin).Scan(n));
    return n;
  }
};

TEST_F(PluginRowsTest, NodeCommentsSoftDeleteOnceAndPurgeByNode) {
  int64_t author = store->CreateUser(ctx, "author@x.test", "", "user", "en", "UTC").value().ID;
  model::Node node = MakeNode(MakeStorage("c").ID, "/doc.txt");
  model::NodeComment c;
  c.NodeID = node.ID;
  c.UserID = author;
  EXPECT_EQ(store->CreateNodeComment(ctx, c).error().message(), "sqlite: node comment missing node/user/body");
  c.Body = "  ";
  auto blank = store->CreateNodeComment(ctx, c);
  ASSERT_TRUE(blank) << blank.error().message();
  EXPECT_EQ(blank->Body, "  ");
  EXPECT_EQ(blank->AuthorName, "author@x.test");
  c.Body = "second";
  auto second = store->CreateNodeComment(ctx, c).value();

  ASSERT_TRUE(store->SoftDeleteNodeComment(ctx, blank->ID));
  EXPECT_TRUE(IsNotFound(store->SoftDeleteNodeComment(ctx, blank->ID).error()));
  EXPECT_TRUE(IsNotFound(store->GetNodeComment(ctx, blank->ID).error()));
  auto list = store->ListNodeComments(ctx, node.ID).value();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].ID, second.ID);

  ASSERT_TRUE(store->DeleteNodeCommentsByNode(ctx, node.ID));
  ASSERT_TRUE(store->DeleteNodeCommentsByNode(ctx, node.ID));
  int64_t left = -1;
  ASSERT_TRUE(db_.QueryRow(ctx, "SELECT COUNT(*) FROM node_comments").Scan(left));
  EXPECT_EQ(left, 0);
}

TEST_F(PluginRowsTest, StoragePluginsKeepTheirName) {
  model::Plugin p;
  p.Name = "s3x";
  p.Kind = "";
  p.Binary = "/opt/s3x";
  p.TokenSealed = "sealed:abc";
  p.Enabled = true;
  auto made = store->CreatePlugin(ctx, p);
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(made->Kind, "");
  EXPECT_EQ(made->Binary, "/opt/s3x");
  EXPECT_EQ(made->TokenSealed, "sealed:abc");
  EXPECT_TRUE(made->Enabled);
  EXPECT_FALSE(store->CreatePlugin(ctx, p));

  model::Plugin upd = *made;
  upd.Name = "renamed";
  upd.Enabled = false;
  upd.LastError = "crashed";
  ASSERT_TRUE(store->UpdatePlugin(ctx, upd));
  auto got = store->GetPluginByName(ctx, "s3x").value();
  EXPECT_FALSE(got.Enabled);
  EXPECT_EQ(got.LastError, "crashed");
  EXPECT_TRUE(IsNotFound(store->GetPluginByName(ctx, "renamed").error()));
  p.Name = "a-first";
  ASSERT_TRUE(store->CreatePlugin(ctx, p));
  auto list = store->ListPlugins(ctx).value();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].Name, "a-first");
  ASSERT_TRUE(store->DeletePlugin(ctx, made->ID));
  ASSERT_TRUE(store->DeletePlugin(ctx, made->ID));
  EXPECT_TRUE(IsNotFound(store->GetPlugin(ctx, made->ID).error()));
}

TEST_F(PluginRowsTest, AppPluginsStoreBlankDocumentsAsDefaults) {
  model::AppPlugin a = pluginRowsApp("zeta");
  EXPECT_EQ(a.LabelJSON, "{}");
  EXPECT_EQ(a.ManifestJSON, R"( {"id":"x"})");
  EXPECT_EQ(a.PermissionsJSON, "[]");
  EXPECT_EQ(a.Source, "");
  EXPECT_FALSE(a.AutoUpdate);
  a.Name = "other";
  a.PermissionsJSON = R"(["files.read"])";
  a.ManifestJSON = "";
  a.AutoUpdate = true;
  ASSERT_TRUE(store->UpdateAppPlugin(ctx, a));
  auto got = store->GetAppPlugin(ctx, a.ID).value();
  EXPECT_EQ(got.Name, "zeta");
  EXPECT_EQ(got.ManifestJSON, "{}");
  EXPECT_EQ(got.PermissionsJSON, R"(["files.read"])");
  EXPECT_TRUE(got.AutoUpdate);
  pluginRowsApp("alpha");
  auto list = store->ListAppPlugins(ctx).value();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].Name, "alpha");
  EXPECT_EQ(store->GetAppPluginByName(ctx, "zeta").value().ID, a.ID);
}

TEST_F(PluginRowsTest, SettingsAndOverridesAreReplacedWhole) {
  int64_t id = pluginRowsApp("app").ID;
  ASSERT_TRUE(store->PutAppPluginSettings(ctx, id, {{"a", "1"}, {"b", "2"}}));
  ASSERT_TRUE(store->PutAppPluginSettings(ctx, id, {{"b", "3"}}));
  EXPECT_EQ(store->GetAppPluginSettings(ctx, id).value(), (StringMap{{"b", "3"}}));
  ASSERT_TRUE(store->PutAppPluginSettings(ctx, id, {}));
  EXPECT_TRUE(store->GetAppPluginSettings(ctx, id).value().empty());

  model::AppPluginOverride o;
  o.PluginID = 999;  // ignored
  o.ActionID = "export";
  o.AdminOnly = true;
  o.AppliesJSON = R"({"ext":["pdf"]})";
  model::AppPluginOverride blank;
  blank.ActionID = "  ";
  ASSERT_TRUE(store->PutAppPluginOverrides(ctx, id, {o, blank}));
  auto list = store->ListAppPluginOverrides(ctx, id).value();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].PluginID, id);
  EXPECT_TRUE(list[0].AdminOnly);
  EXPECT_FALSE(list[0].Enabled);
  EXPECT_EQ(list[0].AppliesJSON, R"({"ext":["pdf"]})");
  // A repeated action id fails and the earlier set stays.
  model::AppPluginOverride other = o;
  other.ActionID = "convert";
  EXPECT_FALSE(store->PutAppPluginOverrides(ctx, id, {other, o, o}));
  list = store->ListAppPluginOverrides(ctx, id).value();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].ActionID, "export");
}

TEST_F(PluginRowsTest, StateValuesAndOwnTransactions) {
  int64_t id = pluginRowsApp("app").ID;
  EXPECT_FALSE(store->GetAppPluginState(ctx, id, 1, "h", "k").value());
  ASSERT_TRUE(store->SetAppPluginState(ctx, id, 1, "h", "a/b.txt", "k", "v1"));
  ASSERT_TRUE(store->SetAppPluginState(ctx, id, 1, "h", "a/c.txt", "k", "v2"));
  EXPECT_EQ(store->GetAppPluginState(ctx, id, 1, "h", "k").value(), "v2");
  EXPECT_EQ(pluginRowsCount("app_plugin_state", id), 1);
  std::string rel;
  ASSERT_TRUE(db_.QueryRow(ctx, "SELECT rel FROM app_plugin_state").Scan(rel));
  EXPECT_EQ(rel, "a/c.txt");

  // The operations with their own transaction refuse a carried one.
  auto in_tx = store->WithTx(ctx, [&](const base::Context& tx) -> base::Status {
    return store->SetAppPluginState(tx, id, 1, "h", "x", "k", "v3");
  });
  ASSERT_FALSE(in_tx);
  EXPECT_TRUE(base::Is(in_tx.error(), kErrOwnTx)) << in_tx.error().message();
  EXPECT_EQ(store->GetAppPluginState(ctx, id, 1, "h", "k").value(), "v2");

  ASSERT_TRUE(store->DeleteAppPluginState(ctx, id, 1, "h", "k"));
  ASSERT_TRUE(store->DeleteAppPluginState(ctx, id, 1, "h", "k"));
  EXPECT_FALSE(store->GetAppPluginState(ctx, id, 1, "h", "k").value());
}

TEST_F(PluginRowsTest, JobsByOperation) {
  int64_t id = pluginRowsApp("app").ID;
  model::AppPluginJob j;
  j.ID = "job-1";
  j.PluginID = id;
  j.PluginName = "app";
  j.StorageID = 1;
  j.Status = "";
  ASSERT_TRUE(store->CreateAppPluginJob(ctx, j));
  EXPECT_FALSE(store->CreateAppPluginJob(ctx, j));
  auto got = store->GetAppPluginJob(ctx, "job-1").value();
  EXPECT_EQ(got.PathsJSON, "[]");
  EXPECT_EQ(got.ParamsJSON, "{}");
  EXPECT_EQ(got.OutputsJSON, "[]");
  EXPECT_EQ(got.Status, "");
  EXPECT_FALSE(got.OpID);
  EXPECT_FALSE(got.FinishedAt);
  EXPECT_TRUE(IsNotFound(store->GetAppPluginJob(ctx, "nope").error()));

  EXPECT_TRUE(store->ListAppPluginJobsByOp(ctx, {}).value().empty());
  ASSERT_TRUE(store->SetAppPluginJobOp(ctx, "job-1", 42));
  // An update without an operation id keeps the stored one.
  got.Status = "done";
  got.OutputsJSON = " ";
  got.FinishedAt = base::FromUnixSeconds(1'700'000'000);
  ASSERT_TRUE(store->UpdateAppPluginJob(ctx, got));
  auto by_op = store->ListAppPluginJobsByOp(ctx, {42, 43}).value();
  ASSERT_EQ(by_op.size(), 1u);
  EXPECT_EQ(by_op[42].ID, "job-1");
  EXPECT_EQ(by_op[42].Status, "done");
  EXPECT_EQ(by_op[42].OutputsJSON, "[]");
  EXPECT_EQ(by_op[42].FinishedAt, base::FromUnixSeconds(1'700'000'000));
  EXPECT_TRUE(store->ListAppPluginJobsByOp(ctx, {7}).value().empty());
}

TEST_F(PluginRowsTest, DeletingAnAppPluginTakesItsRowsAndDestroysItsKeys) {
  int64_t gone = pluginRowsApp("gone").ID, kept = pluginRowsApp("kept").ID;
  for (int64_t id : {gone, kept}) {
    const std::string sfx = std::to_string(id);
    ASSERT_TRUE(store->PutAppPluginSettings(ctx, id, {{"k", "v"}}));
    model::AppPluginOverride o;
    o.ActionID = "act";
    ASSERT_TRUE(store->PutAppPluginOverrides(ctx, id, {o}));
    ASSERT_TRUE(store->SetAppPluginState(ctx, id, 1, "h" + sfx, "f", "k", "v"));
    model::AppPluginJob j;
    j.ID = "job-" + sfx;
    j.PluginID = id;
    j.StorageID = 1;
    ASSERT_TRUE(store->CreateAppPluginJob(ctx, j));
    model::AppPluginLock l;
    l.StorageID = 1;
    l.PathHash = "h" + sfx;
    l.PluginID = id;
    ASSERT_TRUE(store->PutAppPluginLock(ctx, l));
    model::AppPluginScheduleItem item;
    item.PluginID = id;
    item.DueAt = base::Now();
    ASSERT_TRUE(store->PutAppPluginScheduleItem(ctx, item));
    model::AppPluginVersion v;
    v.PluginID = id;
    v.Version = "0.9";
    v.SHA256 = "x";
    v.Dir = "/old";
    ASSERT_TRUE(store->CreateAppPluginVersion(ctx, v));
    model::AppPluginSigningKey k;
    k.ID = "key-" + sfx;
    k.PluginID = id;
    k.Purpose = "platform";
    k.CertPEM = "cert";
    k.KeySealed = "sealed-private-key";
    ASSERT_TRUE(store->CreateAppPluginSigningKey(ctx, k));
  }
  model::AppPluginSigningKey ca;
  ca.ID = "tenant-ca";
  ca.Purpose = "ca";
  ca.KeySealed = "ca-key";
  ASSERT_TRUE(store->CreateAppPluginSigningKey(ctx, ca));

  ASSERT_TRUE(store->DeleteAppPlugin(ctx, gone));
  const char* tables[] = {"app_plugin_versions", "app_plugin_schedule",  "app_plugin_jobs",    "app_plugin_state",
                          "app_plugin_locks",    "app_plugin_overrides", "app_plugin_settings"};
  for (const char* table : tables) {
    EXPECT_EQ(pluginRowsCount(table, gone), 0) << table;
    EXPECT_EQ(pluginRowsCount(table, kept), 1) << table;
  }
  EXPECT_TRUE(IsNotFound(store->GetAppPlugin(ctx, gone).error()));
  auto key = store->GetAppPluginSigningKey(ctx, "key-" + std::to_string(gone)).value();
  EXPECT_EQ(key.KeySealed, "");
  EXPECT_TRUE(key.DestroyedAt);
  EXPECT_EQ(key.CertPEM, "cert");
  EXPECT_EQ(store->GetAppPluginSigningKey(ctx, "key-" + std::to_string(kept)).value().KeySealed, "sealed-private-key");
  EXPECT_EQ(store->GetAppPluginSigningKey(ctx, "tenant-ca").value().KeySealed, "ca-key");
  ASSERT_TRUE(store->DeleteAppPlugin(ctx, gone));
}

}  // namespace
}  // namespace tavmo::db::sqlstore
