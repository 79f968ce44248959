// The audit log endpoint over a real catalogue: query defaults, names and
// labels, the tenant's own rows with a right total, the demo masks, and
// the filter families.
#include "httpapi/handlers/audit/audit.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "catalogue/db/sqlstore/store_fixture.h"
#include "catalogue/db/store.h"
#include "catalogue/model/accounts.h"
#include "catalogue/model/apps.h"
#include "kit/tenant/tenant.h"
#include "lib/http/recorder.h"
#include "lib/http/request.h"

namespace tavmo::handlers::audit {
namespace {

class AuditLogTest : public db::sqlstore::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    a = std::make_shared<Audit>();
    a->Store = store;
    admin = store->CreateUser(ctx, "admin@x.test", "", "admin", "en", "").value();
    bob = store->CreateUser(ctx, "bob@x.test", "", "user", "en", "").value();
    ASSERT_TRUE(store->SetUserUsername(ctx, bob.ID, "bob"));
  }
  void row(std::optional<int64_t> user, std::string action, std::string type = "", std::string id = "",
           std::string meta = "", std::string ip = "192.0.2.1") {
    model::AuditEntry e;
    e.UserID = user;
    e.Action = std::move(action);
    e.TargetType = std::move(type);
    e.TargetID = std::move(id);
    e.Metadata = std::move(meta);
    e.IP = std::move(ip);
    e.CreatedAt = base::Now();
    ASSERT_TRUE(store->InsertAuditEntry(ctx, e));
  }
  nlohmann::json list(const std::string& query, std::optional<tenant::Scope> scope = std::nullopt) {
    auto r = http::NewRequest("GET", "/api/admin/audit" + query);
    if (scope) r = r.WithContext(tenant::WithScope(r.Context(), *scope));
    http::ResponseRecorder w;
    a->List(w, r);
    EXPECT_EQ(w.code, 200) << w.body;
    return nlohmann::json::parse(w.body);
  }

  std::shared_ptr<Audit> a;
  model::User admin, bob;
};

TEST_F(AuditLogTest, RowsInReadableWords) {
  auto photos = MakeStorage("Photos");
  row(admin.ID, "user.create", "user", std::to_string(bob.ID));
  row(admin.ID, "storage.update", "storage", std::to_string(photos.ID), R"({"target_name":"Photos"})");
  row(admin.ID, "storage.delete", "storage", "77");
  row(std::nullopt, "login.failed", "login", "admin", R"({"identifier":"admin"})");

  auto page = list("?lang=en");
  EXPECT_EQ(page["total"], 4);
  EXPECT_EQ(page["limit"], 50);
  EXPECT_EQ(page["offset"], 0);
  ASSERT_EQ(page["entries"].size(), 4u);
  auto e = page["entries"];
  EXPECT_EQ(e[0]["label"], "Sign-in: failed");
  EXPECT_EQ(e[0]["target_label"], "Sign-in “admin”");
  EXPECT_FALSE(e[0].contains("user_name"));
  EXPECT_EQ(e[1]["label"], "Storage: deleted");
  EXPECT_EQ(e[1]["target_label"], "Storage #77");
  EXPECT_EQ(e[2]["label"], "Storage: updated");
  EXPECT_EQ(e[2]["target_name"], "Photos");
  EXPECT_EQ(e[2]["target_label"], "Storage “Photos”");
  EXPECT_EQ(e[3]["label"], "User: created");
  EXPECT_EQ(e[3]["target_name"], "bob@x.test");
  EXPECT_EQ(e[3]["user_email"], "admin@x.test");
  EXPECT_EQ(e[3]["user_name"], "admin@x.test");
  EXPECT_EQ(e[3]["entry"]["action"], "user.create");
  EXPECT_EQ(e[3]["entry"]["ip"], "192.0.2.1");
  EXPECT_EQ(e[3]["entry"]["user_id"], admin.ID);

  auto tr = list("?lang=tr");
  EXPECT_EQ(tr["entries"][3]["label"], "Kullanıcı: oluşturuldu");
  EXPECT_EQ(tr["entries"][2]["target_label"], "Depolama “Photos”");

  auto resources = page["resources"];
  ASSERT_GT(resources.size(), 10u);
  bool signin = false;
  for (const auto& o : resources) signin = signin || (o["label"] == "Sign-in security" &&
                                                      o["value"] == "login-security.,login_security.");
  EXPECT_TRUE(signin) << resources.dump();
}

TEST_F(AuditLogTest, QueryValuesFallBackToDefaults) {
  for (int i = 0; i < 3; ++i) row(bob.ID, "user.update", "user", std::to_string(bob.ID));
  row(admin.ID, "login-security.update");
  row(admin.ID, "login_security.update");
  struct Case {
    const char* query;
    int64_t limit, offset, total;
    size_t rows;
  } cases[] = {
      {"?limit=0", 50, 0, 5, 5},       {"?limit=501", 50, 0, 5, 5},    {"?limit=abc", 50, 0, 5, 5},
      {"?limit=500", 500, 0, 5, 5},    {"?limit=2&offset=4", 2, 4, 5, 1}, {"?offset=-3", 50, 0, 5, 5},
      {"?from=2024-01-01", 50, 0, 5, 5}, {"?from=2200-01-01T00:00:00Z", 50, 0, 0, 0},
      {"?to=2000-01-01T00:00:00Z", 50, 0, 0, 0}, {"?user_id=x", 50, 0, 5, 5},
      {"?action=login-security.,login_security.", 50, 0, 2, 2}, {"?action=user.update", 50, 0, 3, 3},
      {"?action=user.", 50, 0, 3, 3},  {"?action=user", 50, 0, 0, 0},
  };
  for (const auto& c : cases) {
    auto page = list(c.query);
    EXPECT_EQ(page["limit"], c.limit) << c.query;
    EXPECT_EQ(page["offset"], c.offset) << c.query;
    EXPECT_EQ(page["total"], c.total) << c.query;
    EXPECT_EQ(page["entries"].size(), c.rows) << c.query;
  }
  EXPECT_EQ(list("?user_id=" + std::to_string(bob.ID))["total"], 3);
}

TEST_F(AuditLogTest, ATenantPagesThroughItsOwnRows) {
  model::Provider acme;
  acme.Slug = "acme";
  acme.Realm = "acme";
  acme = store->CreateProvider(ctx, acme).value();
  ASSERT_TRUE(store->SetUserProvider(ctx, bob.ID, acme.ID, ""));
  for (int i = 0; i < 60; ++i) {
    row(bob.ID, "file.delete");
    row(admin.ID, "storage.update");
  }
  row(std::nullopt, "login.failed", "login", "bob");
  tenant::Scope scope{.ProviderID = acme.ID, .Slug = "acme", .IsSupertenant = false, .StorageIDs = {}};
  auto first = list("?limit=50", scope);
  EXPECT_EQ(first["total"], 60);
  EXPECT_EQ(first["entries"].size(), 50u);
  auto last = list("?limit=50&offset=50", scope);
  EXPECT_EQ(last["entries"].size(), 10u);
  for (const auto& page : {first, last})
    for (const auto& e : page["entries"]) EXPECT_EQ(e["entry"]["user_id"], bob.ID);
  tenant::Scope platform{.ProviderID = acme.ID + 100, .Slug = "platform", .IsSupertenant = true, .StorageIDs = {}};
  EXPECT_EQ(list("", platform)["total"], 121) << "the platform's own tenant reads every row";
}

TEST_F(AuditLogTest, DemoHidesAddressesAndStrangersNames) {
  row(std::nullopt, "login.failed", "login", "nosuchuser", R"({"identifier":"nosuchuser"})", "203.0.113.5");
  row(std::nullopt, "login.failed", "login", "bob", R"({"identifier":"bob"})", "203.0.113.6");
  row(admin.ID, "settings.update", "setting", "login.trusted_proxies", R"({"value":"10.0.0.0/8, loopback"})");
  a->DemoMode = true;
  auto page = list("?lang=en");
  auto e = page["entries"];
  ASSERT_EQ(e.size(), 3u);
  for (const auto& row : e) EXPECT_EQ(row["entry"]["ip"], "hidden on the demo");
  EXPECT_EQ(e[0]["entry"]["metadata"]["value"], "hidden on the demo, loopback");
  EXPECT_EQ(e[1]["entry"]["target_id"], "bob");
  EXPECT_EQ(e[1]["target_label"], "Sign-in “bob”");
  EXPECT_EQ(e[2]["entry"]["target_id"], "hidden on the demo");
  EXPECT_EQ(e[2]["entry"]["metadata"]["identifier"], "hidden on the demo");
  EXPECT_EQ(list("?lang=tr")["entries"][2]["target_label"], "Oturum açma “demoda gizli”");
  a->DemoMode = false;
  EXPECT_EQ(list("")["entries"][2]["entry"]["target_id"], "nosuchuser") << "nothing stored is masked";
}

}  // namespace
}  // namespace tavmo::handlers::audit
