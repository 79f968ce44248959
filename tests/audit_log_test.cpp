// The audit log through the real executable: readable rows after real
// changes, the query's defaults, both recorded forms of one family, a
// tenant administrator paging through the tenant's own rows, and a public
// demo that hides addresses, strangers' sign-in names and the trusted
// networks while its administration stays read-only.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "support/tenant_exe.h"

namespace {

namespace testproc = tavmo::testproc;
using nlohmann::json;

constexpr const char* kAuditAdminEmail = "root@audit.test";
constexpr const char* kAuditAdminPassword = "audit-log-admin-password-7";
constexpr const char* kHidden = "hidden on the demo";

class AuditLogExe : public testproc::TenantExe {
 protected:
  AuditLogExe() : TenantExe("audit_log", kAuditAdminEmail, kAuditAdminPassword) {}
  void start(std::vector<std::string> env = {}) {
    for (auto& e : localStorageEnv()) env.push_back(std::move(e));
    launch(env);
    if (HasFatalFailure()) return;
    root = signIn();
  }
  json audit(const std::string& who, const std::string& query) {
    auto r = call(who, "GET", "/api/admin/audit" + query);
    EXPECT_EQ(r.status, 200) << query << ": " << r.text;
    return r.body;
  }
  // n rows of the account with that address, straight into the catalogue.
  void rowsOf(const std::string& email, int n, const std::string& action) {
    std::string out = sql(
        "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < CAST(? AS INTEGER)) "
        "INSERT INTO audit_log (user_id, action, created_at) SELECT u.id, ?, CURRENT_TIMESTAMP FROM k, users u "
        "WHERE u.email = ?",
        {std::to_string(n), action, email});
    ASSERT_EQ(out.rfind("error", 0), std::string::npos) << out;
  }
  void failSignIn(const std::string& login) {
    auto r = call("", "POST", "/api/auth/login", {{"email", login}, {"password", "not-the-password-1"}});
    EXPECT_EQ(r.status, 401) << login << ": " << r.text;
  }

  std::string root;
};

TEST_F(AuditLogExe, ChangesReadAsSentences) {
  start();
  auto bob = call(root, "POST", "/api/admin/users", {{"email", "bob@audit.test"}, {"password", "correct-horse-9"}});
  ASSERT_EQ(bob.status, 200) << bob.text;
  auto storages = call(root, "GET", "/api/admin/storages");
  ASSERT_EQ(storages.status, 200) << storages.text;
  ASSERT_FALSE(storages.body.empty()) << storages.text;
  auto renamed = call(root, "PATCH", "/api/admin/storages/" + std::to_string(storages.body[0].value("id", 0)),
                      {{"name", "Photos"}});
  ASSERT_EQ(renamed.status, 200) << renamed.text;

  auto page = audit(root, "?lang=en");
  EXPECT_EQ(page["limit"], 50);
  EXPECT_EQ(page["offset"], 0);
  auto entries = page["entries"];
  ASSERT_GE(entries.size(), 2u) << page.dump();
  for (size_t i = 1; i < entries.size(); ++i) {
    EXPECT_GT(entries[i - 1]["entry"]["id"].get<int64_t>(), entries[i]["entry"]["id"].get<int64_t>()) << "newest first";
  }
  EXPECT_EQ(entries[0]["entry"]["action"], "storage.update");
  EXPECT_EQ(entries[0]["label"], "Storage: updated");
  EXPECT_EQ(entries[0]["target_label"], "Storage “Photos”");
  EXPECT_EQ(entries[0]["user_email"], kAuditAdminEmail);
  EXPECT_EQ(entries[1]["label"], "User: created");
  EXPECT_FALSE(entries[0]["entry"]["ip"].get<std::string>().empty());
  auto resources = page["resources"];
  ASSERT_GT(resources.size(), 50u);
  bool storage = false;
  for (size_t i = 0; i < resources.size(); ++i) {
    storage = storage || (resources[i]["label"] == "Storage" && resources[i]["value"] == "storage.,storages.");
    if (i > 0) {
      std::string a = resources[i - 1]["label"], b = resources[i]["label"];
      EXPECT_LE(tavmo::base::ToLower(a), tavmo::base::ToLower(b)) << "sorted by name";
    }
  }
  EXPECT_TRUE(storage) << resources.dump();
  EXPECT_EQ(audit(root, "?lang=tr")["entries"][0]["label"], "Depolama: güncellendi");

  struct Case {
    const char* query;
    int64_t limit, offset;
  } defaults[] = {{"?limit=0", 50, 0}, {"?limit=501", 50, 0}, {"?offset=-3", 50, 0}, {"?from=2024-01-01", 50, 0},
                  {"?limit=500&offset=1", 500, 1}};
  for (const auto& c : defaults) {
    auto p = audit(root, c.query);
    EXPECT_EQ(p["limit"], c.limit) << c.query;
    EXPECT_EQ(p["offset"], c.offset) << c.query;
  }
  EXPECT_EQ(audit(root, "?from=2024-01-01")["total"], page["total"]) << "a date without a time is no bound";

  // Both recorded forms of the sign-in security family under one option.
  rowsOf(kAuditAdminEmail, 2, "login-security.update");
  auto patched = call(root, "PATCH", "/api/admin/login-security", {{"account_max_fails", 6}});
  ASSERT_EQ(patched.status, 200) << patched.text;
  auto family = audit(root, "?action=login-security.,login_security.");
  EXPECT_EQ(family["total"], 3);
  std::set<std::string> forms;
  for (const auto& e : family["entries"]) forms.insert(e["entry"]["action"].get<std::string>());
  EXPECT_EQ(forms, (std::set<std::string>{"login-security.update", "login_security.update"}));
  for (const auto& e : family["entries"]) EXPECT_EQ(e["label"], "Sign-in security: updated");

  auto user = call(root, "GET", "/api/admin/audit?user_id=999999");
  EXPECT_EQ(user.body["total"], 0);
  EXPECT_EQ(call("", "GET", "/api/admin/audit").status, 401);
}

TEST_F(AuditLogExe, ATenantAdministratorPagesThroughItsRows) {
  start({"TAVMO_MULTI_TENANT=true"});
  auto t = call(root, "POST", "/api/admin/providers", {{"slug", "acme"}, {"name", "Acme Ltd"}});
  ASSERT_EQ(t.status, 201) << t.text;
  std::string out = sql(
      "INSERT INTO users (email, username, password_hash, role, provider_id, enabled) VALUES "
      "('boss@acme.test', 'acme-boss', '', 'admin', ?, 1)",
      {std::to_string(t.body.value("id", 0))});
  ASSERT_EQ(out.rfind("error", 0), std::string::npos) << out;
  std::string boss = tokenOf("boss@acme.test", "acme-boss-audit-token");
  rowsOf("boss@acme.test", 60, "file.delete");
  rowsOf(kAuditAdminEmail, 60, "storage.update");

  auto first = audit(boss, "?limit=50");
  EXPECT_EQ(first["total"], 60);
  EXPECT_EQ(first["entries"].size(), 50u);
  auto last = audit(boss, "?limit=50&offset=50");
  EXPECT_EQ(last["total"], 60);
  EXPECT_EQ(last["entries"].size(), 10u);
  for (const auto& page : {first, last}) {
    for (const auto& e : page["entries"]) EXPECT_EQ(e["user_email"], "boss@acme.test") << e.dump();
  }
  EXPECT_GE(audit(root, "?limit=1")["total"].get<int64_t>(), 120) << "the operator reads every row";
}

TEST_F(AuditLogExe, ADemoHidesAddressesAndStrangersNames) {
  start({"TAVMO_DEMO_MODE=true", "TAVMO_TRUSTED_PROXIES=10.0.0.0/8, loopback"});
  std::string out = sql(
      "INSERT INTO users (email, username, password_hash, role, enabled) VALUES ('bob@audit.test', 'bob', '', 'user', 1)");
  ASSERT_EQ(out.rfind("error", 0), std::string::npos) << out;
  failSignIn("nosuchuser");
  failSignIn("bob");

  auto page = audit(root, "?lang=en&action=login.failed");
  ASSERT_EQ(page["entries"].size(), 2u) << page.dump();
  // bob's sign-in is counted under his account's address: a known name.
  EXPECT_EQ(page["entries"][0]["entry"]["target_id"], "bob@audit.test");
  EXPECT_EQ(page["entries"][0]["target_label"], "Sign-in “bob@audit.test”");
  EXPECT_EQ(page["entries"][1]["entry"]["target_id"], kHidden);
  EXPECT_EQ(page["entries"][1]["entry"]["metadata"]["identifier"], kHidden);
  EXPECT_EQ(audit(root, "?lang=tr&action=login.failed")["entries"][1]["target_label"], "Oturum açma “demoda gizli”");
  auto all = audit(root, "");
  ASSERT_GE(all["entries"].size(), 2u);
  for (const auto& e : all["entries"]) {
    if (e["entry"].contains("ip")) {
      EXPECT_EQ(e["entry"]["ip"], kHidden) << e.dump();
    }
  }
  EXPECT_EQ(all.dump().find("nosuchuser"), std::string::npos);

  auto settings = call(root, "GET", "/api/admin/settings");
  ASSERT_EQ(settings.status, 200) << settings.text;
  EXPECT_EQ(settings.body["login.trusted_proxies"], std::string(kHidden) + ", loopback");
  auto security = call(root, "GET", "/api/admin/login-security");
  ASSERT_EQ(security.status, 200) << security.text;
  EXPECT_EQ(security.body["settings"]["trusted_proxies"], json::array({kHidden, "loopback"}));

  auto refused = call(root, "POST", "/api/admin/users", {{"email", "eve@audit.test"}, {"password", "correct-horse-9"}});
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body["demo"], "read-only") << refused.text;
  EXPECT_EQ(refused.body["error"],
            "this is a public demo: the admin surface is read-only here, and the shared demo account cannot be "
            "changed - run your own tavmo to try this");
}

}  // namespace
