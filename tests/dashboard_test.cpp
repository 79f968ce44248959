// The administration's first page through the real executable: the
// storage with its uploaded file, the counters and the readable recent
// rows for the platform's administrator; the tenant's own figures for a
// tenant's administrator; hidden addresses on a public demo; and the panel
// search and the token ceiling the same panel relies on.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/tavmo_proc.h"
#include "support/tenant_exe.h"

namespace {

namespace testproc = tavmo::testproc;
using nlohmann::json;

constexpr const char* kDashAdminEmail = "root@dash.test";
constexpr const char* kDashAdminPassword = "dashboard-admin-password-7";

class DashboardExe : public testproc::TenantExe {
 protected:
  DashboardExe() : TenantExe("dashboard", kDashAdminEmail, kDashAdminPassword) {}
  void start(std::vector<std::string> env = {}) {
    for (auto& e : localStorageEnv()) env.push_back(std::move(e));
    launch(env);
    if (HasFatalFailure()) return;
    J = signIn();
  }
  void uploadOne() {
    std::string form =
        "--dashB\r\nContent-Disposition: form-data; name=\"path\"\r\n\r\nlocal://\r\n--dashB\r\n"
        "Content-Disposition: form-data; name=\"file[]\"; filename=\"note.txt\"\r\n\r\nhello dashboard\r\n--dashB--\r\n";
    auto up = testproc::Send(proc->port(), "POST", "/api/files/manager?q=upload",
                             J + "Content-Type: multipart/form-data; boundary=dashB\r\n", form);
    ASSERT_EQ(up.status, 200) << up.body;
  }
  json platformView() { return dashboard(J); }
  json dashboard(const std::string& who) {
    auto r = call(who, "GET", "/api/admin/dashboard?lang=en");
    EXPECT_EQ(r.status, 200) << r.text;
    return r.body;
  }

  std::string J;
};

TEST_F(DashboardExe, TheInstallAtAGlance) {
  start();
  uploadOne();
  json d = dashboard(J);
  ASSERT_EQ(d["storages"].size(), 1u) << d.dump();
  const json& st = d["storages"][0];
  EXPECT_EQ(st.value("name", ""), "local");
  EXPECT_EQ(st.value("driver", ""), "local");
  EXPECT_EQ(st.value("total_files", 0), 1) << d.dump();
  EXPECT_EQ(st.value("total_bytes", 0), 15);
  EXPECT_TRUE(st["state"] == "ok" || st["state"] == "stale") << st.dump();
  EXPECT_EQ(st.contains("last_sync_at"), st["state"] == "ok") << st.dump();
  EXPECT_EQ(d.value("total_files", 0), 1);
  EXPECT_EQ(d.value("total_bytes", 0), 15);
  EXPECT_EQ(d.value("total_users", 0), 1);
  EXPECT_GE(d.value("active_sessions", 0), 1);
  EXPECT_EQ(d.value("queue_depth", -1), 0);
  ASSERT_TRUE(d["recent_activity"].is_array());
  EXPECT_LE(d["recent_activity"].size(), 10u);
  for (const auto& row : d["recent_activity"]) {
    EXPECT_FALSE(row.value("label", "").empty()) << row.dump();
    EXPECT_TRUE(row.contains("action") && !row.contains("entry")) << "the row's own keys at the top: " << row.dump();
    if (row.contains("user_id")) {
      EXPECT_EQ(row.value("user_email", ""), kDashAdminEmail) << row.dump();
    }
  }
  const json& caps = d["capabilities"];
  ASSERT_EQ(caps.size(), 3u) << caps.dump();
  for (const char* k : {"ffmpeg", "ghostscript", "onlyoffice_reachable"}) EXPECT_TRUE(caps[k].is_boolean()) << k;
  EXPECT_EQ(caps["ffmpeg"], std::system("command -v ffmpeg >/dev/null") == 0) << caps.dump();
  EXPECT_EQ(caps["onlyoffice_reachable"], false);

  // More than ten rows: the ten newest.
  std::string out = sql(
      "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < 12) "
      "INSERT INTO audit_log (user_id, action, ip, created_at) SELECT u.id, 'user.update', '203.0.113.9', "
      "datetime('now', '+1 minute') FROM k, users u WHERE u.email = ?",
      {kDashAdminEmail});
  ASSERT_EQ(out.rfind("error", 0), std::string::npos) << out;
  d = dashboard(J);
  ASSERT_EQ(d["recent_activity"].size(), 10u);
  EXPECT_EQ(d["recent_activity"][0].value("ip", ""), "203.0.113.9");
  for (const auto& row : d["recent_activity"]) {
    EXPECT_EQ(row.value("label", ""), "User: updated") << row.dump();
    EXPECT_EQ(row.value("user_email", ""), kDashAdminEmail) << row.dump();
  }

  // Who may see it: the dashboard is admin.monitor's; a person gets 403.
  auto bob = call(J, "POST", "/api/admin/users", {{"email", "bob@dash.test"}, {"password", "correct-horse-9"}});
  ASSERT_EQ(bob.status, 200) << bob.text;
  std::string B = tokenOf("bob@dash.test", "bob-dash-token");
  sql("UPDATE api_tokens SET scopes = 'read', kind = 'user' WHERE label = 't' AND user_id = "
      "(SELECT id FROM users WHERE email = 'bob@dash.test')");
  EXPECT_EQ(call(B, "GET", "/api/admin/dashboard").status, 403);
  EXPECT_EQ(call("", "GET", "/api/admin/dashboard").status, 401);
}

TEST_F(DashboardExe, ATenantsAdministratorSeesItsOwnPeople) {
  start({"TAVMO_MULTI_TENANT=true", "TAVMO_TENANT_DOMAIN=tenants.test"});
  auto t = call(J, "POST", "/api/admin/providers", {{"slug", "acme"}, {"name", "Acme"}});
  ASSERT_EQ(t.status, 201) << t.text;
  std::string A = std::to_string(t.body.value("id", 0));
  for (const char* who : {"boss", "clerk"}) {
    std::string out = sql(
        "INSERT INTO users (email, username, password_hash, role, provider_id, enabled) VALUES (?, ?, '', ?, ?, 1)",
        {std::string(who) + "@acme.test", std::string("acme-") + who, who == std::string("boss") ? "admin" : "user", A});
    ASSERT_EQ(out.rfind("error", 0), std::string::npos) << out;
  }
  std::string boss = tokenOf("boss@acme.test", "acme-dash-token");
  sql("INSERT INTO audit_log (user_id, action, created_at) SELECT id, 'share.create', CURRENT_TIMESTAMP FROM users "
      "WHERE email = 'clerk@acme.test'");
  sql("INSERT INTO audit_log (user_id, action, created_at) SELECT id, 'user.update', CURRENT_TIMESTAMP FROM users "
      "WHERE email = ?",
      {kDashAdminEmail});
  sql("INSERT INTO audit_log (action, created_at) VALUES ('system.start', CURRENT_TIMESTAMP)");

  json mine = dashboard(boss);
  EXPECT_EQ(mine.value("active_sessions", -1), 0);
  EXPECT_EQ(mine.value("queue_depth", -1), 0);
  EXPECT_EQ(mine.value("total_users", 0), 2);
  ASSERT_EQ(mine["recent_activity"].size(), 1u) << mine.dump();
  EXPECT_EQ(mine["recent_activity"][0].value("user_email", ""), "clerk@acme.test");
  EXPECT_EQ(mine["recent_activity"][0].value("action", ""), "share.create");
  EXPECT_TRUE(mine["storages"].empty()) << "the tenant sees none of the platform's storages: " << mine.dump();
  EXPECT_EQ(mine.value("total_files", -1), 0);
  // A storage linked to the tenant is its own.
  int64_t storage = platformView()["storages"][0].value("id", 0);
  auto linked = call(J, "POST", "/api/admin/providers/" + A + "/storages", {{"storage_id", storage}});
  ASSERT_TRUE(linked.status == 200 || linked.status == 201) << linked.text;
  mine = dashboard(boss);
  ASSERT_EQ(mine["storages"].size(), 1u) << mine.dump();

  json all = dashboard(J);
  EXPECT_EQ(all.value("total_users", 0), 3);
  EXPECT_GE(all.value("active_sessions", 0), 1);
  EXPECT_GE(all["recent_activity"].size(), 3u);
  EXPECT_EQ(all["storages"].size(), 1u);
}

TEST_F(DashboardExe, ADemoHidesAddressesAndThePanelAroundIt) {
  start({"TAVMO_DEMO_MODE=true"});
  sql("INSERT INTO audit_log (user_id, action, ip, created_at) SELECT id, 'user.update', '198.51.100.4', "
      "CURRENT_TIMESTAMP FROM users WHERE email = ?",
      {kDashAdminEmail});
  json d = dashboard(J);
  ASSERT_FALSE(d["recent_activity"].empty());
  for (const auto& row : d["recent_activity"]) {
    if (row.contains("ip")) {
      EXPECT_EQ(row["ip"], "hidden on the demo") << row.dump();
    }
  }
  EXPECT_EQ(d.dump().find("198.51.100.4"), std::string::npos);

  // The panel search (reading is allowed on the demo).
  auto tooLong = call(J, "GET", "/api/admin/panel-search?q=" + std::string(201, 'a'));
  EXPECT_EQ(tooLong.status, 400);
  EXPECT_EQ(tooLong.body.value("error", ""), "query_too_long");
  auto found = call(J, "GET", "/api/admin/panel-search?q=root");
  ASSERT_EQ(found.status, 200) << found.text;
  ASSERT_FALSE(found.body["results"].empty()) << found.text;
  EXPECT_EQ(found.body["results"][0].value("kind", ""), "user");
}

TEST_F(DashboardExe, RecentSearchesAndTheTokenCeiling) {
  start();
  for (int i = 0; i < 2; i++) {
    auto kept = call(J, "POST", "/api/admin/panel-search/recent", {{"query", "  big   files "}});
    ASSERT_EQ(kept.status, 201) << kept.text;
    EXPECT_EQ(kept.body.value("query", ""), "big files");
  }
  auto recent = call(J, "GET", "/api/admin/panel-search/recent");
  ASSERT_EQ(recent.status, 200) << recent.text;
  EXPECT_EQ(recent.body["searches"].size(), 1u) << recent.text;

  // A token reaches no further than itself; an app's token manages no
  // credentials of its owner.
  std::string T = tokenOf(kDashAdminEmail, "dash-person-token");
  sql("UPDATE api_tokens SET scopes = 'read,write', kind = 'user' WHERE token_hash = ?",
      {tavmo::crypto::Sha256Hex("dash-person-token")});
  auto wider = call(T, "POST", "/api/tokens", {{"scopes", "read,delete"}});
  EXPECT_EQ(wider.status, 403) << wider.text;
  EXPECT_EQ(wider.body.value("reason", ""), "token_ceiling");
  EXPECT_NE(wider.body.value("error", "").find("`delete`"), std::string::npos) << wider.text;
  std::string app = tokenOf(kDashAdminEmail, "dash-app-token");
  sql("UPDATE api_tokens SET kind = 'app' WHERE token_hash = ?", {tavmo::crypto::Sha256Hex("dash-app-token")});
  for (const char* path : {"/api/auth/s3-keys", "/api/auth/uploaders"}) {
    auto r = call(app, "GET", path);
    EXPECT_EQ(r.status, 403) << path << ": " << r.text;
    EXPECT_EQ(r.body.value("reason", ""), "app_token") << path;
  }
}

}  // namespace
