// A migrated SQLite catalogue for the permission tests, seen through a store
// that counts the reads and writes the permission code makes.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "catalogue/db/sqlstore/store_fixture.h"
#include "catalogue/db/store_forwarding.h"
#include "catalogue/model/accounts.h"

namespace tavmo::perm {

class PermCountingStore : public db::ForwardingStore {
 public:
  using db::ForwardingStore::ForwardingStore;

  std::atomic<int> ruleLists{0};
  std::atomic<int> overrideReads{0};
  std::atomic<int> writes{0};
  std::atomic<bool> failRules{false};
  std::atomic<int> ruleDelayMs{0};

  base::Result<std::vector<model::PermissionRule>> ListPermissionRules(const base::Context& ctx) override {
    ++ruleLists;
    if (int d = ruleDelayMs.load()) std::this_thread::sleep_for(std::chrono::milliseconds(d));
    if (failRules) return base::Fail("catalogue unavailable");
    return inner().ListPermissionRules(ctx);
  }
  base::Result<db::StringMap> GetUserPermissionOverrides(const base::Context& ctx, int64_t user_id) override {
    ++overrideReads;
    return inner().GetUserPermissionOverrides(ctx, user_id);
  }
  base::Result<void> UpsertSetting(const base::Context& ctx, std::string_view key, std::string_view value) override {
    ++writes;
    return inner().UpsertSetting(ctx, key, value);
  }
  base::Result<void> UpdatePermissionRule(const base::Context& ctx, const model::PermissionRule& rule) override {
    ++writes;
    return inner().UpdatePermissionRule(ctx, rule);
  }
  base::Result<void> SetUserPermissionOverrides(const base::Context& ctx, int64_t user_id, const db::StringMap& m,
                                                db::OptID actor) override {
    ++writes;
    return inner().SetUserPermissionOverrides(ctx, user_id, m, actor);
  }
};

class PermStoreTest : public db::sqlstore::StoreTest {
 protected:
  void SetUp() override {
    db::sqlstore::StoreTest::SetUp();
    counting = std::make_shared<PermCountingStore>(store);
  }

  model::User MakeUser(const std::string& email, const std::string& role) {
    auto u = store->CreateUser(ctx, email, "", role, "en", "UTC");
    EXPECT_TRUE(u) << u.error().message();
    return u.value_or(model::User{});
  }
  model::PermissionRule MakeRule(model::PermissionRule r) {
    if (r.Name.empty()) r.Name = "role";
    auto made = store->CreatePermissionRule(ctx, r);
    EXPECT_TRUE(made) << made.error().message();
    return made.value_or(model::PermissionRule{});
  }
  void PutSetting(std::string_view key, std::string_view value) {
    auto st = store->UpsertSetting(ctx, key, value);
    ASSERT_TRUE(st) << st.error().message();
  }
  std::string SettingText(std::string_view key) {
    auto v = store->GetSetting(ctx, key);
    return v ? *v : std::string("<missing>");
  }

  std::shared_ptr<PermCountingStore> counting;
};

}  // namespace tavmo::perm
