// Every administration PATCH through the real executable names what it
// changes: a body with a member the route does not change (unknown, or a
// record's own fact such as its id) is refused whole with 400 and the
// member's name, and nothing of the body is stored (the catalogue rows read
// with sqlite3 before and after); the same body without that member is
// taken.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/fm_server.h"

namespace {

using nlohmann::json;
using tavmo::testproc::Answer;
using tavmo::testproc::FmServer;
using tavmo::testproc::Send;

// What the routes below may change, read as text.
const char* kRows =
    "SELECT (SELECT COALESCE(group_concat(setting_key || '=' || value, char(10)), '') FROM (SELECT * FROM settings "
    "ORDER BY setting_key)) || '|' || (SELECT group_concat(name || ' ' || sync_mode || ' ' || sync_interval_s, ',') "
    "FROM storages) || '|' || (SELECT group_concat(name || ' ' || url || ' ' || enabled, ',') FROM webhook_targets) "
    "|| '|' || (SELECT group_concat(label || ' ' || kind, ',') FROM api_tokens) || '|' || (SELECT group_concat(name "
    "|| ' ' || enabled, ',') FROM providers) || '|' || (SELECT COALESCE(group_concat(path_pattern || ' ' || mode, "
    "','), '') FROM replica_rules) || '|' || (SELECT COALESCE(group_concat(report_cron || ' ' || default_mode, ','), "
    "'') FROM replica_settings) || '|' || (SELECT COALESCE(group_concat(window_minutes, ','), '') FROM "
    "notify_digest_policy) || '|' || (SELECT COALESCE(group_concat(name || ' ' || enabled, ','), '') FROM "
    "replication_targets)";

TEST(AdminPatch, EveryRouteRefusesAMemberItDoesNotChange) {
  FmServer srv("admin_patch");
  srv.Start();
  const std::string admin = srv.SignIn("admin");
  auto call = [&](const std::string& method, const std::string& path, const json& body) {
    return Send(srv.port(), method, path, admin + "Content-Type: application/json\r\n", body.dump());
  };
  auto made = [&](const std::string& path, const json& body) {
    Answer a = call("POST", path, body);
    EXPECT_LT(a.status, 300) << path << ": " << a.body;
    json j = json::parse(a.body, nullptr, false);
    if (j.is_object() && j.contains("row")) j = j["row"];
    return j.is_object() && j.contains("id") ? std::to_string(j["id"].get<int64_t>()) : std::string("0");
  };
  const std::string hook = made("/api/admin/webhooks", {{"name", "hook"}, {"url", "https://hooks.example.test/in"}});
  const std::string token =
      made("/api/admin/ai-tokens", {{"name", "bot"}, {"user_id", 1}, {"kind", "app"}, {"scopes", "read"}});
  const std::string rule = made("/api/admin/replica/rules", {{"path_pattern", "/docs/**"}, {"mode", "mirror"}});
  const std::string target = made("/api/admin/replication-targets",
                                  {{"name", "copies"}, {"driver", "local"},
                                   {"config", {{"path", (srv.root() / "copies").string()}}}});
  const std::string storage = srv.SQL("SELECT id FROM storages ORDER BY id LIMIT 1");
  const std::string tenant = srv.SQL("SELECT id FROM providers ORDER BY id LIMIT 1");

  struct Case {
    std::string path;
    json change;        // a change the route makes
    std::string extra;  // a member it does not change
  };
  const std::vector<Case> cases = {
      {"/api/admin/storages/" + storage, {{"sync_interval_s", 1234}}, "uid"},
      {"/api/admin/storages/" + storage, {{"name", "Renamed"}}, "last_sync_token"},
      {"/api/admin/login-security", {{"account_max_fails", 9}}, "max_fails"},
      {"/api/admin/archives", {{"max_entries", 1234}}, "max_files"},
      {"/api/admin/captcha", {{"fallback", "off"}}, "secret_key"},
      {"/api/admin/protection", {{"trash_retention_days", 45}}, "trash_days"},
      {"/api/admin/search/settings", {{"content_max_mb", 7}}, "content_max"},
      {"/api/admin/tools/thumbnails/settings", {{"svg_max_mb", 9}}, "svg_max"},
      {"/api/admin/notifications/webhook-config", {{"url", "https://hooks.example.test/legacy"}}, "secret"},
      {"/api/admin/notifications/digest", {{"window_minutes", 9}}, "window"},
      {"/api/admin/webhooks/" + hook, {{"name", "renamed"}}, "id"},
      {"/api/admin/ai-tokens/" + token, {{"label", "renamed"}}, "scopes"},
      {"/api/admin/providers/" + tenant, {{"name", "Renamed tenant"}}, "allow_insecure_auth"},
      {"/api/admin/replica/rules/" + rule, {{"path_pattern", "/other/**"}, {"mode", "mirror"}}, "storage_id"},
      {"/api/admin/replication-targets/" + target, {{"name", "copies-2"}}, "updated_at"},
      {"/api/admin/replica/settings", {{"report_cron", "0 6 * * *"}, {"default_mode", "mirror"}}, "report_time"},
      {"/api/admin/auth-providers/ldap", {{"enabled", false}}, "no_such_option"},
      {"/api/admin/instance-settings", {{"coedit.max_members", 30}}, "no.such.setting"},
  };
  for (const Case& c : cases) {
    const std::string before = srv.SQL(kRows);
    json body = c.change;
    body[c.extra] = "x";
    Answer refused = call("PATCH", c.path, body);
    EXPECT_EQ(refused.status, 400) << c.path << " " << body.dump() << ": " << refused.body;
    json j = json::parse(refused.body, nullptr, false);
    EXPECT_EQ(j.is_object() ? j.value("field", "") : "", c.extra) << c.path << ": " << refused.body;
    EXPECT_EQ(srv.SQL(kRows), before) << c.path << " stored part of a refused change";
    // The change alone is made.
    Answer taken = call("PATCH", c.path, c.change);
    EXPECT_EQ(taken.status, 200) << c.path << " " << c.change.dump() << ": " << taken.body;
  }
}

}  // namespace
