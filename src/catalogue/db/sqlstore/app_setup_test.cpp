// App setup records, erasing what a removed app leaves, the app store's
// state and plug-in install requests.
#include <gtest/gtest.h>

#include "base/strings.h"
#include "catalogue/db/not_found.h"
#include "catalogue/db/sqlstore/store_fixture.h"
#include "lib/sql/sql.h"
#include "catalogue/model/apps.h"

namespace tavmo::db::sqlstore {
namespace {

using AppSetupTest = StoreTest;

TEST_F(AppSetupTest, SetupRecordsUpsert) {
  EXPECT_FALSE(store->GetAppSetup(ctx, "notes").value());
  // Twice within one second: the second replaces the first.
  ASSERT_TRUE(store->PutAppSetup(ctx, "notes", R"({"done":false})"));
  ASSERT_TRUE(store->PutAppSetup(ctx, "notes", R"({"done":true})"));
  ASSERT_TRUE(store->PutAppSetup(ctx, "notes", R"({"done":true})"));
  ASSERT_TRUE(store->PutAppSetup(ctx, "wiki", "{}"));
  EXPECT_EQ(store->GetAppSetup(ctx, "notes").value(), R"({"done":true})");
  EXPECT_EQ(store->ListAppSetups(ctx).value(), (StringMap{{"notes", R"({"done":true})"}, {"wiki", "{}"}}));
  ASSERT_TRUE(store->DeleteAppSetup(ctx, "notes"));
  ASSERT_TRUE(store->DeleteAppSetup(ctx, "notes"));
  EXPECT_EQ(store->ListAppSetups(ctx).value().size(), 1u);
}

TEST_F(AppSetupTest, ErasingAnAppsLeftoversCountsAndRemovesThem) {
  EXPECT_EQ(store->AppPluginKept(ctx, 5).value().StateRows, 0);
  for (int64_t plugin : {5, 6}) {
    for (int i = 0; i < 3; i++)
      Exec("INSERT INTO app_plugin_state (plugin_id, storage_id, path_hash, " + Ident("key") + ") VALUES (?, 1, ?, 'k')",
           plugin, "h" + std::to_string(i));
    Exec("INSERT INTO app_plugin_locks (storage_id, path_hash, plugin_id) VALUES (1, ?, ?)",
         "lock" + std::to_string(plugin), plugin);
    Exec("INSERT INTO app_plugin_locks (storage_id, path_hash, plugin_id) VALUES (2, ?, ?)",
         "lock" + std::to_string(plugin), plugin);
    Exec("INSERT INTO app_plugin_schedule (plugin_id, " + Ident("key") + ", due_at) VALUES (?, 'nightly', CURRENT_TIMESTAMP)",
         plugin);
  }
  auto kept = store->AppPluginKept(ctx, 5).value();
  EXPECT_EQ(kept.StateRows, 3);
  EXPECT_EQ(kept.LockRows, 2);
  ASSERT_TRUE(store->EraseAppPluginKept(ctx, 5));
  kept = store->AppPluginKept(ctx, 5).value();
  EXPECT_EQ(kept.StateRows, 0);
  EXPECT_EQ(kept.LockRows, 0);
  int64_t schedule = -1;
  ASSERT_TRUE(db_.QueryRow(ctx, "SELECT COUNT(*) FROM app_plugin_schedule WHERE plugin_id=5").Scan(schedule));
  EXPECT_EQ(schedule, 0);
  // Another app's rows stay.
  kept = store->AppPluginKept(ctx, 6).value();
  EXPECT_EQ(kept.StateRows, 3);
  EXPECT_EQ(kept.LockRows, 2);
  ASSERT_TRUE(db_.QueryRow(ctx, "SELECT COUNT(*) FROM app_plugin_schedule WHERE plugin_id=6").Scan(schedule));
  EXPECT_EQ(schedule, 1);
}

TEST_F(AppSetupTest, AppStoreStateKeysAndPrefixes) {
  EXPECT_EQ(store->PutAppStoreState(ctx, "  ", "x").error().message(), "app store state: empty key");
  EXPECT_TRUE(store->ListAppStoreState(ctx, "").value().empty());
  for (std::string_view k : {"ab", "abc", "a", "b-ab"}) ASSERT_TRUE(store->PutAppStoreState(ctx, k, "v"));
  ASSERT_TRUE(store->PutAppStoreState(ctx, "ab", "v"));  // same value again
  ASSERT_TRUE(store->PutAppStoreState(ctx, "abc", "w"));
  EXPECT_EQ(store->GetAppStoreState(ctx, "abc").value(), "w");
  EXPECT_FALSE(store->GetAppStoreState(ctx, "zz").value());
  EXPECT_EQ(store->ListAppStoreState(ctx, "ab").value(), (StringMap{{"ab", "v"}, {"abc", "w"}}));
  EXPECT_EQ(store->ListAppStoreState(ctx, "%").value().size(), 0u);
  EXPECT_EQ(store->ListAppStoreState(ctx, "").value().size(), 4u);
  EXPECT_TRUE(store->DeleteAppStoreState(ctx, "a").value());
  EXPECT_FALSE(store->DeleteAppStoreState(ctx, "a").value());
}

model::PluginRequest AppSetupTestRequest(std::string source_key) {
  model::PluginRequest r;
  r.Kind = "app";
  r.Op = "install";
  r.Name = "notes";
  r.SourceKind = "url";
  r.SourceKey = std::move(source_key);
  r.ExpiresAt = base::Now() + base::hours(24);
  return r;
}

TEST_F(AppSetupTest, PluginRequestsAreDecidedOnce) {
  auto bad = AppSetupTestRequest("src");
  bad.ExpiresAt = base::Time{};
  EXPECT_EQ(store->CreatePluginRequest(ctx, bad).error().message(),
            "plugin request: missing kind, op, source or expiry");
  auto made = store->CreatePluginRequest(ctx, AppSetupTestRequest("src")).value();
  EXPECT_GT(made.ID, 0);
  EXPECT_EQ(made.Key.size(), 32u);
  EXPECT_EQ(made.Key.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(made.Status, "pending");
  EXPECT_EQ(made.SourceJSON, "{}");
  EXPECT_EQ(made.PermissionsJSON, "[]");
  EXPECT_FALSE(made.PluginID);
  EXPECT_FALSE(made.DecidedAt);
  auto newer = store->CreatePluginRequest(ctx, AppSetupTestRequest("src")).value();
  EXPECT_EQ(store->PendingPluginRequestBySource(ctx, "src").value().ID, newer.ID);
  EXPECT_TRUE(IsNotFound(store->PendingPluginRequestBySource(ctx, "other").error()));
  EXPECT_TRUE(IsNotFound(store->GetPluginRequest(ctx, 999).error()));

  auto decide = newer;
  decide.Status = "approved";
  decide.Decider = "Anna";
  decide.DecidedAt = base::Now();
  EXPECT_TRUE(store->UpdatePluginRequest(ctx, decide, true).value());
  decide.Status = "rejected";
  EXPECT_FALSE(store->UpdatePluginRequest(ctx, decide, true).value());  // already decided
  auto got = store->GetPluginRequest(ctx, newer.ID).value();
  EXPECT_EQ(got.Status, "approved");
  EXPECT_EQ(got.Decider, "Anna");
  EXPECT_TRUE(got.DecidedAt);
  EXPECT_EQ(store->PendingPluginRequestBySource(ctx, "src").value().ID, made.ID);
  decide.ID = 0;
  EXPECT_EQ(store->UpdatePluginRequest(ctx, decide, false).error().message(), "plugin request: missing id");

  for (int i = 0; i < 510; i++) Exec("INSERT INTO plugin_requests (request_key, kind, op, source_kind, source_key, expires_at) VALUES (?, 'app', 'install', 'url', 'bulk', CURRENT_TIMESTAMP)", "k" + std::to_string(i));
  for (int64_t limit : {0, 1000}) EXPECT_EQ(store->ListPluginRequests(ctx, "", limit).value().size(), 500u);
  auto approved = store->ListPluginRequests(ctx, "approved", 10).value();
  ASSERT_EQ(approved.size(), 1u);
  auto firsts = store->ListPluginRequests(ctx, "pending", 2).value();
  ASSERT_EQ(firsts.size(), 2u);
  EXPECT_GT(firsts[0].ID, firsts[1].ID);
}

}  // namespace
}  // namespace tavmo::db::sqlstore
