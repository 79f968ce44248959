// The fixture of this package's tests: a catalogue with storages, a link
// creator and the real access-set resolver over it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "access/acl/acl.h"
#include "access/perm/loader.h"
#include "catalogue/db/sqlstore/store_fixture.h"
#include "catalogue/share/share.h"
#include "signin/auth/user.h"
#include "httpapi/handlers/shares/linkpolicy.h"

namespace tavmo::handlers::shares::test {

// A catalogue with an open storage "disk" (every user an editor), a storage
// "team" under per-path grants, a creator and the links it made.
class SharesTest : public db::sqlstore::StoreTest {
 protected:
  void SetUp() override {
    db::sqlstore::StoreTest::SetUp();
    access = std::make_shared<acl::Resolver>(store, perm::NewLoader(store));
    svc = std::make_unique<share::Service>(store);
    disk = Storage("disk", false);
    team = Storage("team", true);
    creator = MakeUser("c@x.test", "user");
    folder = MakeNode(disk.ID, "/docs", "dir");
    file = MakeNode(disk.ID, "/docs/a.txt");
    perm::Invalidate();
  }
  void TearDown() override {
    perm::Invalidate();
    db::sqlstore::StoreTest::TearDown();
  }

  model::Storage Storage(const std::string& name, bool rbac) {
    model::Storage s = MakeStorage(name);
    if (rbac) {
      Exec("UPDATE storages SET rbac_enabled=1 WHERE id=?", s.ID);
      s.RBACEnabled = true;
    }
    return s;
  }
  model::User MakeUser(const std::string& email, const std::string& role) {
    return store->CreateUser(ctx, email, "", role, "en", "UTC").value_or(model::User{});
  }
  model::Share Link(int64_t node, const std::string& kind = "") {
    share::CreateOpts o;
    o.NodeID = node;
    o.CreatedBy = creator.ID;
    o.Kind = kind;
    auto s = svc->Create(ctx, o);
    EXPECT_TRUE(s) << s.error().message();
    return s.value_or(model::Share{});
  }
  // A custom role for the creator with these permissions and settings.
  void Role(std::vector<std::string> perms, const model::PermRuleSettings& settings = {}) {
    model::PermissionRule r;
    r.Name = "role " + std::to_string(++roles);
    r.Enabled = true;
    r.Permissions = std::move(perms);
    r.Settings = settings;
    auto made = store->CreatePermissionRule(ctx, r);
    ASSERT_TRUE(made) << made.error().message();
    ASSERT_TRUE(store->SetUserCustomRole(ctx, creator.ID, made->ID));
    perm::Invalidate();
  }
  bool Allows(const model::Share& l, bool multi = false) {
    return linkCreatorAllows(ctx, access.get(), store.get(), l, multi);
  }
  base::Context As(const model::User& u) { return auth::WithUser(ctx, u); }

  std::shared_ptr<acl::Resolver> access;
  std::unique_ptr<share::Service> svc;
  model::Storage disk, team;
  model::User creator;
  model::Node folder, file;
  int roles = 0;
};

}  // namespace tavmo::handlers::shares::test
