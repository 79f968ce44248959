// A call's storage read through the caller's file system: what the acting
// account may not read, the call may not open.
#include "apps/runtime/callerstorage.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "access/acl/acl.h"
#include "access/perm/loader.h"
#include "backends/storage/drivers/local/local.h"
#include "base/testdir.h"
#include "catalogue/db/sqlstore/store_fixture.h"
#include "catalogue/db/store.h"
#include "content/filebody/filebody.h"
#include "files/callerfs/callerfs.h"
#include "signin/confine/confine.h"
#include "signin/principal/principal.h"

namespace tavmo::runtime {
namespace {

namespace fs = std::filesystem;

std::string readAll(storage::Reader& r) {
  std::string out;
  char buf[4096];
  while (true) {
    auto n = r->Read(buf, sizeof buf);
    if (!n || *n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

class CallerStorageTest : public db::sqlstore::StoreTest {
 protected:
  void SetUp() override {
    db::sqlstore::StoreTest::SetUp();
    root_ = base::MakeTestDir("caller-storage");
    fs::create_directories(root_ / "docs");
    fs::create_directories(root_ / "other");
    std::ofstream(root_ / "docs" / "a.txt") << "docs";
    std::ofstream(root_ / "other" / "b.txt") << "other";
    auto drv = std::make_shared<storage::local::Driver>();
    ASSERT_TRUE(drv->Init(ctx, storage::Config{{"path", root_.string()}}));
    drv_ = drv;
    for (auto [name, rbac] : {std::pair{"open", false}, std::pair{"granted", true}}) {
      model::Storage st;
      st.Name = name;
      st.Driver = "local";
      st.MountPath = std::string("/") + name;
      st.SyncMode = "poll";
      st.Enabled = true;
      st.RBACEnabled = rbac;
      auto made = store->CreateStorage(ctx, st);
      ASSERT_TRUE(made) << made.error().message();
    }
    for (const char* role : {"admin", "user"}) {
      auto u = store->CreateUser(ctx, std::string(role) + "@t.test", "!", role, "en", "UTC");
      ASSERT_TRUE(u) << u.error().message();
      users_[role] = *u;
    }
    services_.Store = store;
    services_.ACL = std::make_shared<acl::Resolver>(store, perm::NewLoader(store));
    services_.Resolver = [this](int64_t) -> base::Result<storage::DriverPtr> { return drv_; };
    services_.Body = std::make_shared<filebody::Resolver>(store, nullptr);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
    db::sqlstore::StoreTest::TearDown();
  }

  std::shared_ptr<CallStorage> as(const std::string& role, const std::string& storage,
                                  std::optional<confine::Root> held = std::nullopt) {
    auto p = std::make_shared<principal::Principal>(users_[role], services_.ACL, base::Duration::zero());
    p->Confine = std::move(held);
    return CallerStorage(services_, p, storage, ctx);
  }

  fs::path root_;
  storage::DriverPtr drv_;
  callerfs::Services services_;
  std::map<std::string, model::User> users_;
};

TEST_F(CallerStorageTest, InputsAreReadWithTheActorsRights) {
  struct Case {
    const char* role;
    const char* storage;
    const char* rel;
    std::optional<confine::Root> held;
    bool opens;
  };
  for (const Case& c : std::vector<Case>{
           {"user", "open", "docs/a.txt", std::nullopt, true},
           {"admin", "granted", "docs/a.txt", std::nullopt, true},
           // Per-path access with no grant: the account sees nothing there.
           {"user", "granted", "docs/a.txt", std::nullopt, false},
           // Held to docs: other/ is not the caller's.
           {"user", "open", "docs/a.txt", confine::Root{"open", "docs"}, true},
           {"user", "open", "other/b.txt", confine::Root{"open", "docs"}, false},
           {"user", "open", "docs/../other/b.txt", confine::Root{"open", "docs"}, false},
           {"user", "open", "docs/none.txt", std::nullopt, false},
       }) {
    auto st = as(c.role, c.storage, c.held);
    auto r = st->Open(ctx, c.rel);
    EXPECT_EQ(static_cast<bool>(r), c.opens) << c.role << " " << c.storage << " " << c.rel;
    if (r && c.opens) {
      EXPECT_EQ(readAll(*r), "docs");
    }
  }
}

}  // namespace
}  // namespace tavmo::runtime
