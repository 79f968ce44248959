// The administration of AI clients on the real executable: the mirror
// under /api/ai/admin driven with curl (the same handlers and answers as
// the administration API, only for a token that may administer and whose
// owner is an administrator now, changes audited with the door "api") and
// the admin tools of the MCP server driven by the MCP SDK's own client
// (tests/mcp; changes audited with the door "mcp"); a public
// demonstration's administration read-only through both.
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lib/crypto/hash.h"
#include "support/command.h"
#include "support/fm_server.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tavmo::testproc::FmServer;

// One curl request: status and body.
struct MirrorAnswer {
  int status = 0;
  std::string body;
  json j() const { return json::parse(body, nullptr, false); }
};

std::atomic<int> mirrorCounter = 0;

const std::string kMCPClientDir = TAVMO_TESTS_DIR "/mcp";
bool haveMCPClient() { return fs::exists(kMCPClientDir + "/node_modules/@modelcontextprotocol/sdk"); }

// The SDK client's tool names (tests/mcp/list.mjs), space-separated.
std::string mcpToolNames(FmServer& srv, const std::string& token) {
  auto r = tavmo::testcmd::Run({"node", kMCPClientDir + "/list.mjs",
                                "http://127.0.0.1:" + std::to_string(srv.port()) + "/api/ai/mcp", token},
                               "", std::chrono::seconds(60));
  EXPECT_EQ(r.code, 0) << r.out;
  return r.out.substr(0, r.out.find('\n'));
}
// One tools/call through the SDK client: its result, or {"protocol_error": text}.
json mcpCall(FmServer& srv, const std::string& token, const std::string& tool, const json& args) {
  auto r = tavmo::testcmd::Run({"node", kMCPClientDir + "/call.mjs",
                                "http://127.0.0.1:" + std::to_string(srv.port()) + "/api/ai/mcp", token, tool,
                                args.dump()},
                               "", std::chrono::seconds(60));
  if (r.code == 2) return {{"protocol_error", r.out}};
  EXPECT_EQ(r.code, 0) << r.out;
  return json::parse(r.out, nullptr, false);
}
// Several calls in one session of the SDK client (tests/mcp/calls.mjs),
// which lists the tools first and compiles every schema strictly:
// {tools: [{name, description}], results: [...]}, or {"protocol_error": text}.
using ToolCalls = std::vector<std::pair<std::string, json>>;
json mcpCalls(FmServer& srv, const std::string& token, const ToolCalls& list) {
  json calls = json::array();
  for (const auto& [tool, args] : list) calls.push_back(json::array({tool, args}));
  auto r = tavmo::testcmd::Run({"node", kMCPClientDir + "/calls.mjs",
                                "http://127.0.0.1:" + std::to_string(srv.port()) + "/api/ai/mcp", token,
                                calls.dump()},
                               "", std::chrono::seconds(120));
  if (r.code != 0) return {{"protocol_error", r.out}};
  return json::parse(r.out, nullptr, false);
}
std::string mcpToolError(const json& result) {
  if (!result.is_object() || !result.value("isError", false)) return "";
  return result["content"][0].value("text", "");
}

// auth: "Authorization: Bearer …" or "Cookie: …" (without line end), or "".
MirrorAnswer mirrorCurl(FmServer& srv, const std::string& method, const std::string& path, const std::string& auth,
                         const std::string& body = "") {
  int n = mirrorCounter++;
  fs::path in = srv.root() / ("mirror-in-" + std::to_string(n));
  std::vector<std::string> argv{"curl", "-s", "-X", method, "-w", "\n%{http_code}"};
  if (!auth.empty()) argv.insert(argv.end(), {"-H", auth});
  if (!body.empty()) {
    std::ofstream(in) << body;
    argv.insert(argv.end(), {"-H", "Content-Type: application/json", "--data-binary", "@" + in.string()});
  }
  argv.push_back("http://127.0.0.1:" + std::to_string(srv.port()) + path);
  auto r = tavmo::testcmd::Run(argv, "", std::chrono::seconds(30));
  fs::remove(in);
  MirrorAnswer out;
  auto nl = r.out.rfind('\n');
  if (nl == std::string::npos) return out;
  out.status = std::atoi(r.out.substr(nl + 1).c_str());
  out.body = r.out.substr(0, nl);
  return out;
}

class AIAdminMirror : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    srv_ = new FmServer("ai_admin");
    fs::create_directories(srv_->root() / "docs" / "a");
    for (const char* f : {"t1.txt", "t2.txt"}) std::ofstream(srv_->root() / "docs" / f) << "to the trash";
    srv_->Start({FmServer::StorageRow("docs", srv_->root() / "docs", false),
                 FmServer::AccountRow("deputy@x.test", "deputy", "admin")},
                {"TAVMO_SECRET_KEY=ai admin test key of 32 bytes!!!!"});
    cookie_ = new std::string(srv_->SignIn("admin"));
    auto [t, tid] = mint(*cookie_, 1, "read,admin");
    t_ = new std::string(t);
    tid_ = tid;
    tc_ = new std::string(mint(*cookie_, 1, "read,admin,root:docs://a").first);
  }
  static void TearDownTestSuite() {
    delete srv_;
    srv_ = nullptr;
  }

  // An admin-minted token for user_id: its text and id.
  static std::pair<std::string, int64_t> mint(const std::string& cookie, int64_t user, const std::string& scopes) {
    auto a = srv_->PostJSON("/api/admin/ai-tokens", cookie, {{"user_id", user}, {"label", "ops"}, {"scopes", scopes}});
    EXPECT_EQ(a.status, 201) << a.body;
    auto j = json::parse(a.body, nullptr, false);
    if (!j.is_object()) return {"", 0};
    return {j.value("token", ""), j["row"].value("id", int64_t{0})};
  }

  static MirrorAnswer curl(FmServer& srv, const std::string& method, const std::string& path, const std::string& auth,
                           const std::string& body = "") {
    return mirrorCurl(srv, method, path, auth, body);
  }
  static std::string bearer(const std::string& token) { return "Authorization: Bearer " + token; }
  static std::string cookieHeader() {
    std::string c = *cookie_;
    while (!c.empty() && (c.back() == '\n' || c.back() == '\r')) c.pop_back();
    return c;
  }
  static int rows() { return std::atoi(srv_->SQL("SELECT count(*) FROM audit_log").c_str()); }

  static inline FmServer* srv_ = nullptr;
  static inline std::string *cookie_ = nullptr, *t_ = nullptr, *tc_ = nullptr;
  static inline int64_t tid_ = 0;
};

// The mirror answers what the administration API answers, through the
// same handlers; fixed segments reach their own handlers, not the one
// that takes an id there.
TEST_F(AIAdminMirror, TheSameHandlersAnswerAsUnderTheAdministration) {
  for (const char* path : {"/users", "/settings", "/queue/stats", "/storages", "/protection", "/search/stats"}) {
    MirrorAnswer mirror = curl(*srv_, "GET", std::string("/api/ai/admin") + path, bearer(*t_));
    MirrorAnswer admin = curl(*srv_, "GET", std::string("/api/admin") + path, cookieHeader());
    EXPECT_EQ(mirror.status, 200) << path << ": " << mirror.body;
    EXPECT_EQ(mirror.status, admin.status) << path;
    EXPECT_EQ(mirror.j(), admin.j()) << path;
  }
  // Fixed segments: the answer names the action reached (501 for a
  // handler this server lacks) or is that handler's own.
  MirrorAnswer locks = curl(*srv_, "GET", "/api/ai/admin/app-plugins/locks", bearer(*t_));
  if (locks.status == 501) {
    EXPECT_EQ(locks.j()["params"]["action"], "AppPluginsAdmin.Locks") << locks.body;
  } else {
    EXPECT_EQ(locks.status, 200) << locks.body;
  }
  MirrorAnswer job = curl(*srv_, "GET", "/api/ai/admin/queue/123456", bearer(*t_));
  EXPECT_EQ(job.status, 404) << job.body;
  MirrorAnswer test = curl(*srv_, "POST", "/api/ai/admin/storages/test", bearer(*t_), R"({"driver":"nope"})");
  EXPECT_EQ(test.status, curl(*srv_, "POST", "/api/admin/storages/test", cookieHeader(), R"({"driver":"nope"})").status)
      << test.body;
  EXPECT_NE(test.status, 404) << test.body;
  // Routes the mirror does not carry.
  EXPECT_EQ(curl(*srv_, "GET", "/api/ai/admin/ai-tokens", bearer(*t_)).status, 404);
  const int purge = curl(*srv_, "POST", "/api/ai/admin/trash/purge", bearer(*t_), "{}").status;
  EXPECT_TRUE(purge == 404 || purge == 405) << purge;
}

// Who the mirror refuses, before any handler runs: a confined token, a
// session without a token, a token without the scope, a token whose owner
// is no administrator any more.
TEST_F(AIAdminMirror, OnlyAnAdministratorsUnconfinedAdminTokenGetsIn) {
  const std::string deputy = srv_->SQL("SELECT id FROM users WHERE email='deputy@x.test'");
  const std::string tv = mint(*cookie_, std::stoll(deputy), "read,admin").first;
  const std::string tr = mint(*cookie_, 1, "read").first;
  ASSERT_EQ(curl(*srv_, "GET", "/api/ai/admin/users", bearer(tv)).status, 200);
  ASSERT_EQ(srv_->SQL("UPDATE users SET role='viewer' WHERE id=?", {deputy}), "");
  const int before = rows();
  struct Case {
    const char* what;
    std::string auth;
    int status;
    std::string error;
  } cases[] = {
      {"confined", bearer(*tc_), 403, "a token confined to a folder (root: scope) cannot use account-wide admin routes"},
      {"no admin scope", bearer(tr), 403, "token missing scope: admin"},
      {"owner demoted", bearer(tv), 403, "the token's owner is no longer an administrator"},
      {"session only", cookieHeader(), 401, "missing api token"},
  };
  for (const auto& c : cases) {
    for (const char* method : {"GET", "POST"}) {
      MirrorAnswer a = curl(*srv_, method, "/api/ai/admin/users", c.auth,
                            method == std::string("POST") ? R"({"email":"no@x.test","password":"pw-long-enough-1"})" : "");
      EXPECT_EQ(a.status, c.status) << c.what << " " << method << ": " << a.body;
      EXPECT_EQ(a.j()["error"], c.error) << c.what << " " << method << ": " << a.body;
    }
  }
  EXPECT_EQ(srv_->SQL("SELECT count(*) FROM users WHERE email='no@x.test'"), "0");
  EXPECT_EQ(rows(), before);
}

// A change through the mirror is audited by the route's action with the
// "ai." prefix, the token's id and the door "api"; a refused change and a
// read write none.
TEST_F(AIAdminMirror, ChangesAreAuditedWithTheTokenAndTheDoor) {
  MirrorAnswer set = curl(*srv_, "PATCH", "/api/ai/admin/settings", bearer(*t_), R"({"site.name":"Ops"})");
  ASSERT_EQ(set.status, 200) << set.body;
  EXPECT_EQ(srv_->SQL("SELECT action || '|' || json_extract(metadata_json,'$.via') || '|' || "
                      "json_extract(metadata_json,'$.token_id') || '|' || user_id FROM audit_log ORDER BY id DESC LIMIT 1"),
            "ai.settings.update|api|" + std::to_string(tid_) + "|1");
  EXPECT_EQ(curl(*srv_, "GET", "/api/admin/settings", cookieHeader()).j()["site.name"], "Ops");

  const int before = rows();
  MirrorAnswer missing = curl(*srv_, "PATCH", "/api/ai/admin/users/999999", bearer(*t_), R"({"display_name":"x"})");
  EXPECT_EQ(missing.status, 404) << missing.body;
  EXPECT_EQ(curl(*srv_, "GET", "/api/ai/admin/users/1", bearer(*t_)).status, 200);
  EXPECT_EQ(rows(), before);

  MirrorAnswer made = curl(*srv_, "POST", "/api/ai/admin/users", bearer(*t_),
                           R"({"email":"made@x.test","password":"made-password-long-1","role":"user"})");
  ASSERT_TRUE(made.status == 200 || made.status == 201) << made.body;
  EXPECT_EQ(srv_->SQL("SELECT action || '|' || json_extract(metadata_json,'$.via') FROM audit_log ORDER BY id DESC LIMIT 1"),
            "ai.user.create|api");
  EXPECT_EQ(srv_->SQL("SELECT count(*) FROM users WHERE email='made@x.test'"), "1");
}

// The admin tools: offered to an administrator's admin token only, each a
// replay of its route with the route's answer, audited with the door
// "mcp"; refused arguments replay nothing.
TEST_F(AIAdminMirror, TheAdminToolsReplayTheirRoutesThroughTheSDKClient) {
  if (!haveMCPClient()) GTEST_SKIP() << "the MCP SDK is not installed in tests/mcp (run scripts/deps.sh)";
  auto [t, tid] = mint(*cookie_, 1, "read,admin,mcp");
  const std::string tu = mint(*cookie_, 1, "read,mcp").first;
  std::string names = mcpToolNames(*srv_, t);
  size_t admin = 0;
  for (size_t at = names.find("admin_"); at != std::string::npos; at = names.find("admin_", at + 1)) admin++;
  EXPECT_EQ(admin, 122u) << names;
  for (const char* tool : {"admin_settings_get", "admin_users_create", "admin_storages_order", "admin_shares_delete",
                           "file_list"}) {
    EXPECT_NE(names.find(tool), std::string::npos) << tool << ": " << names;
  }
  EXPECT_EQ(mcpToolNames(*srv_, tu).find("admin_"), std::string::npos);

  json made = mcpCall(*srv_, t, "admin_users_create",
                      {{"body", {{"email", "c@x.test"}, {"password", "c-password-long-enough-1"}, {"role", "user"}}}});
  ASSERT_EQ(mcpToolError(made), "") << made.dump();
  int status = made["structuredContent"].value("status", 0);
  EXPECT_TRUE(status == 200 || status == 201) << made.dump();
  EXPECT_EQ(made["structuredContent"]["result"].value("email", ""), "c@x.test") << made.dump();
  EXPECT_EQ(srv_->SQL("SELECT count(*) FROM users WHERE email='c@x.test'"), "1");
  EXPECT_EQ(srv_->SQL("SELECT action || '|' || json_extract(metadata_json,'$.via') || '|' || "
                      "json_extract(metadata_json,'$.token_id') FROM audit_log ORDER BY id DESC LIMIT 1"),
            "ai.user.create|mcp|" + std::to_string(tid));

  const int before = rows();
  json typed = mcpCall(*srv_, t, "admin_users_get", {{"id", "7"}});
  EXPECT_NE(mcpToolError(typed), "") << typed.dump();
  EXPECT_FALSE(typed.contains("structuredContent")) << typed.dump();
  json missing = mcpCall(*srv_, t, "admin_users_delete", {{"id", 999999}});
  EXPECT_NE(mcpToolError(missing).find("(HTTP 404)"), std::string::npos) << missing.dump();
  EXPECT_EQ(rows(), before);

  json set = mcpCall(*srv_, t, "admin_settings_set", {{"key", "site.name"}, {"body", {{"value", "Tools"}}}});
  EXPECT_EQ(set["structuredContent"].value("status", 0), 200) << set.dump();
  EXPECT_EQ(curl(*srv_, "GET", "/api/admin/settings", cookieHeader()).j()["site.name"], "Tools");

  // The storages' order: the route's answer lists the order sent.
  std::vector<int64_t> ids;
  for (const auto& st : curl(*srv_, "GET", "/api/admin/storages", cookieHeader()).j()) ids.push_back(st["id"]);
  ASSERT_GE(ids.size(), 2u);
  std::reverse(ids.begin(), ids.end());
  json order = mcpCall(*srv_, t, "admin_storages_order", {{"ids", ids}});
  ASSERT_EQ(mcpToolError(order), "") << order.dump();
  std::vector<int64_t> listed;
  for (const auto& st : curl(*srv_, "GET", "/api/admin/storages", cookieHeader()).j()) listed.push_back(st["id"]);
  EXPECT_EQ(listed, ids);
  json sync = mcpCall(*srv_, t, "admin_storages_sync", {{"id", ids[0]}, {"path", ""}});
  EXPECT_EQ(mcpToolError(sync), "") << sync.dump();

  // A password made by a reset goes to the client alone, never to the row.
  const std::string made_id = srv_->SQL("SELECT id FROM users WHERE email='c@x.test'");
  json reset = mcpCall(*srv_, t, "admin_users_reset_password", {{"id", std::stoll(made_id)}});
  ASSERT_EQ(mcpToolError(reset), "") << reset.dump();
  std::string password = reset["structuredContent"]["result"].value("new_password", "");
  EXPECT_FALSE(password.empty()) << reset.dump();
  EXPECT_EQ(srv_->SQL("SELECT action || '|' || json_extract(metadata_json,'$.via') FROM audit_log ORDER BY id DESC "
                      "LIMIT 1"),
            "ai.user.password_reset|mcp");
  if (!password.empty()) {
    EXPECT_EQ(srv_->SQL("SELECT count(*) FROM audit_log WHERE metadata_json LIKE ?", {"%" + password + "%"}), "0");
  }
}

// The rest of the catalogue through the SDK client: the list against the
// catalogue's names and descriptions, the reads answering what the mirror
// answers, the trash purged by id (queued) and in a batch (a handler the
// mirror does not carry), a queue id that cannot leave its route, the
// tenant body as sent and the key's refusals, and a provider's secret in
// no audit row.
TEST_F(AIAdminMirror, TheWholeCatalogueThroughTheSDKClient) {
  if (!haveMCPClient()) GTEST_SKIP() << "the MCP SDK is not installed in tests/mcp (run scripts/deps.sh)";
  const std::string t = mint(*cookie_, 1, "read,admin,mcp").first;
  const std::string tw = mint(*cookie_, 1, "read,write,delete").first;

  json fixture = json::parse(std::ifstream(kMCPClientDir + "/admin_tools.json"), nullptr, false);
  ASSERT_TRUE(fixture.is_array());
  ASSERT_EQ(fixture.size(), 122u);
  for (const char* f : {"docs://t1.txt", "docs://t2.txt"}) {
    MirrorAnswer del = curl(*srv_, "POST", "/api/ai/delete", bearer(tw), json{{"path", f}}.dump());
    ASSERT_EQ(del.status, 200) << f << ": " << del.body;
  }

  ToolCalls reads;
  const char* kReads[][2] = {
      {"admin_trash_list", "/trash"},
      {"admin_trash_empty_status", "/trash/empty"},
      {"admin_search_stats", "/search/stats"},
      {"admin_search_settings_get", "/search/settings"},
      {"admin_auth_providers_list", "/auth-providers"},
      {"admin_external_list", "/external"},
      {"admin_replica_rules_list", "/replica/rules"},
      {"admin_replica_failures_count", "/replica/failures/count"},
      {"admin_replica_settings_get", "/replica/settings"},
      {"admin_replication_targets_list", "/replication-targets"},
      {"admin_queue_stats", "/queue/stats"},
      {"admin_notifications_webhook_get", "/notifications/webhook-config"},
      {"admin_webhooks_list", "/webhooks"},
      {"admin_login_security_get", "/login-security"},
      {"admin_grants_list", "/grants"},
      {"admin_protection_get", "/protection"},
      {"admin_archives_get", "/archives"},
      {"admin_ai_assistant_get", "/assistant"},
      {"admin_plugins_list", "/plugins"},
      {"admin_app_plugins_list", "/app-plugins"},
      {"admin_file_types_list", "/file-types"},
      {"admin_plugin_requests_list", "/plugin-requests"},
      {"admin_tenants_list", "/providers"},
  };
  for (const auto& r : kReads) reads.emplace_back(r[0], json::object());
  json got = mcpCalls(*srv_, t, reads);
  ASSERT_FALSE(got.contains("protocol_error")) << got.dump();
  std::map<std::string, std::string> listed;
  for (const auto& tool : got["tools"]) {
    if (tool["name"].get<std::string>().starts_with("admin_")) listed[tool["name"]] = tool["description"];
  }
  EXPECT_EQ(listed.size(), fixture.size());
  for (const auto& want : fixture) {
    auto it = listed.find(want["name"]);
    if (it == listed.end()) {
      ADD_FAILURE() << want["name"] << " is not listed";
      continue;
    }
    EXPECT_EQ(it->second, want["description"].get<std::string>()) << want["name"];
  }
  for (size_t i = 0; i < std::size(kReads); ++i) {
    MirrorAnswer m = curl(*srv_, "GET", std::string("/api/ai/admin") + kReads[i][1], bearer(t));
    const json& r = got["results"][i];
    EXPECT_EQ(r["structuredContent"].value("status", 0), m.status) << kReads[i][0] << ": " << r.dump();
    EXPECT_EQ(r["structuredContent"]["result"], m.j()) << kReads[i][0];
    EXPECT_EQ(r.value("isError", false), m.status >= 400) << kReads[i][0];
  }

  // The trashed files: one purged by id as a job of the queue, one in a
  // batch by the handler the mirror does not carry.
  std::map<std::string, int64_t> trashed;
  for (const auto& e : got["results"][0]["structuredContent"]["result"]["entries"]) trashed[e["path"]] = e["id"];
  ASSERT_TRUE(trashed.contains("/t1.txt") && trashed.contains("/t2.txt")) << got["results"][0].dump();
  const int64_t n1 = trashed["/t1.txt"], n2 = trashed["/t2.txt"];
  EXPECT_EQ(curl(*srv_, "POST", "/api/ai/admin/trash/purge", bearer(t), R"({"node_ids":[1]})").status, 405);
  json purge = mcpCalls(*srv_, t,
                        {{"admin_trash_purge", {{"id", n1}, {"queued", true}}},
                         {"admin_trash_purge_batch", {{"body", {{"node_ids", {n2}}}}}}});
  ASSERT_FALSE(purge.contains("protocol_error")) << purge.dump();
  EXPECT_EQ(purge["results"][0]["structuredContent"].value("status", 0), 202) << purge["results"][0].dump();
  const json& batch = purge["results"][1]["structuredContent"];
  EXPECT_EQ(batch.value("status", 0), 200) << batch.dump();
  EXPECT_EQ(batch["result"].value("done", -1), 1) << batch.dump();
  std::string left;
  for (int i = 0; i < 200; ++i) {
    left = srv_->SQL("SELECT count(*) FROM nodes WHERE id IN (" + std::to_string(n1) + "," + std::to_string(n2) + ")");
    if (left == "0") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(left, "0");

  // A tenant: made, changed with only the fields sent (an empty host is
  // sent, an absent one is not), and not deleted with its accounts by a key.
  json made = mcpCalls(*srv_, t, {{"admin_tenants_create", {{"slug", "acme"}, {"name", "Acme"}, {"host", "acme.test"}}}});
  ASSERT_FALSE(made.contains("protocol_error")) << made.dump();
  const json& tenant = made["results"][0]["structuredContent"];
  ASSERT_LT(tenant.value("status", 500), 300) << tenant.dump();
  const std::string tid = srv_->SQL("SELECT id FROM providers WHERE slug='acme'");
  ASSERT_FALSE(tid.empty());
  srv_->SQL("INSERT INTO users (email, username, password_hash, role, provider_id, enabled) VALUES "
            "('p@acme.test', 'p-acme', 'x', 'user', " + tid + ", 1)");
  const int64_t id = std::stoll(tid);
  const int before = rows();
  json changed = mcpCalls(*srv_, t,
                          {{"admin_tenants_update", {{"id", id}, {"name", "Acme Ltd"}}},
                           {"admin_tenants_update", {{"id", id}, {"host", ""}}},
                           {"admin_tenants_update", {{"id", id}}},
                           {"admin_tenants_delete", {{"id", id}, {"force", true}}},
                           {"admin_tenants_delete", {{"id", id}}},
                           {"admin_queue_get", {{"id", "../../users"}}}});
  ASSERT_FALSE(changed.contains("protocol_error")) << changed.dump();
  const json& res = changed["results"];
  for (int i : {0, 1, 2}) EXPECT_EQ(mcpToolError(res[i]), "") << res[i].dump();
  EXPECT_EQ(srv_->SQL("SELECT name || '|' || host FROM providers WHERE id=" + tid), "Acme Ltd|");
  EXPECT_NE(mcpToolError(res[3]).find("(HTTP 403)"), std::string::npos) << res[3].dump();
  EXPECT_EQ(res[3]["structuredContent"]["result"].value("error", ""), "session_required") << res[3].dump();
  EXPECT_NE(mcpToolError(res[4]).find("(HTTP 409)"), std::string::npos) << res[4].dump();
  EXPECT_EQ(srv_->SQL("SELECT count(*) FROM providers WHERE id=" + tid), "1");
  EXPECT_EQ(srv_->SQL("SELECT count(*) FROM users WHERE provider_id=" + tid), "1");
  EXPECT_NE(mcpToolError(res[5]).find("(HTTP 404)"), std::string::npos) << res[5].dump();
  EXPECT_EQ(res[5]["structuredContent"]["result"], json({{"error", "not found"}})) << res[5].dump();
  // Three changes audited, the refusals not.
  EXPECT_EQ(rows(), before + 3);

  // A provider's secret reaches the provider, never an audit row.
  json secret = mcpCalls(*srv_, t,
                         {{"admin_auth_providers_update",
                           {{"name", "oidc"}, {"body", {{"enabled", false}, {"config", {{"client_secret", "s3cr3t"}}}}}}}});
  ASSERT_FALSE(secret.contains("protocol_error")) << secret.dump();
  EXPECT_EQ(secret["results"][0]["structuredContent"].value("status", 0), 200) << secret.dump();
  EXPECT_EQ(srv_->SQL("SELECT action || '|' || json_extract(metadata_json,'$.via') FROM audit_log ORDER BY id DESC "
                      "LIMIT 1"),
            "ai.auth_provider.update|mcp");
  EXPECT_EQ(srv_->SQL("SELECT count(*) FROM audit_log WHERE metadata_json LIKE '%s3cr3t%'"), "0");

  // Arguments the schema refuses: the SDK's own check refuses them too,
  // and the server replays nothing.
  const int settled = rows();
  json refused = mcpCalls(*srv_, t,
                          {{"admin_replica_fix_one", {{"path", "a"}}},
                           {"admin_ai_assistant_test", json::object()},
                           {"admin_queue_get", {{"id", 7}}},
                           {"admin_tenants_update", {{"id", id}, {"realm", "other"}}},
                           {"admin_tenants_delete", {{"id", id}, {"force", "yes"}}},
                           {"admin_trash_purge", {{"id", n1}, {"queued", 1}}}});
  ASSERT_FALSE(refused.contains("protocol_error")) << refused.dump();
  for (const auto& r : refused["results"]) {
    EXPECT_TRUE(r["client_refused"].is_array()) << r.dump();
    EXPECT_TRUE(mcpToolError(r).starts_with("invalid arguments: ")) << r.dump();
  }
  EXPECT_EQ(rows(), settled);
  EXPECT_EQ(srv_->SQL("SELECT count(*) FROM providers WHERE id=" + tid), "1");
}

// On a public demonstration the mirror reads and refuses every change
// with the demonstration's sentence.
TEST(AIAdminDemo, ThePublicDemoMirrorIsReadOnly) {
  // The demo refuses every mint of an admin token; this one is seeded.
  const std::string token(64, 'd');
  FmServer demo("ai_admin_demo");
  demo.Start({"INSERT INTO api_tokens (user_id, label, token_hash, scopes) SELECT id, 'ops', '" +
              tavmo::crypto::Sha256Hex(token) + "', 'read,admin,mcp' FROM users WHERE role = 'admin' ORDER BY id LIMIT 1"},
             {"TAVMO_DEMO_MODE=1"});
  const std::string users = demo.SQL("SELECT count(*) FROM users");
  MirrorAnswer post = mirrorCurl(demo, "POST", "/api/ai/admin/users", "Authorization: Bearer " + token,
                                        R"({"email":"d@x.test","password":"demo-password-long-1","role":"user"})");
  EXPECT_EQ(post.status, 403) << post.body;
  EXPECT_EQ(post.j()["demo"], "read-only") << post.body;
  EXPECT_TRUE(post.j()["error"].get<std::string>().starts_with("this is a public demo: ")) << post.body;
  EXPECT_EQ(demo.SQL("SELECT count(*) FROM users"), users);
  EXPECT_EQ(mirrorCurl(demo, "GET", "/api/ai/admin/users", "Authorization: Bearer " + token).status, 200);

  // The admin tools alike: changes refused, reads answered.
  if (!haveMCPClient()) return;
  json del = mcpCall(demo, token, "admin_users_delete", {{"id", 1}});
  EXPECT_NE(mcpToolError(del).find("this is a public demo: "), std::string::npos) << del.dump();
  EXPECT_NE(mcpToolError(del).find("(HTTP 403)"), std::string::npos) << del.dump();
  json list = mcpCall(demo, token, "admin_users_list", json::object());
  EXPECT_EQ(mcpToolError(list), "") << list.dump();
  EXPECT_EQ(list["structuredContent"].value("status", 0), 200) << list.dump();
  EXPECT_EQ(demo.SQL("SELECT count(*) FROM users"), users);
  json more = mcpCalls(demo, token,
                       {{"admin_trash_purge", {{"id", 1}, {"queued", true}}},
                        {"admin_tenants_create", {{"slug", "demo2"}}},
                        {"admin_plugin_request_install", {{"kind", "app"}, {"github_repo", "o/grid"}, {"reason", "r"}}},
                        {"admin_login_security_unlock", {{"body", {{"all", true}}}}},
                        {"admin_queue_stats", json::object()},
                        {"admin_tenants_list", json::object()}});
  ASSERT_FALSE(more.contains("protocol_error")) << more.dump();
  for (int i : {0, 1, 2, 3}) {
    const json& r = more["results"][i];
    EXPECT_NE(mcpToolError(r).find("this is a public demo: "), std::string::npos) << r.dump();
    EXPECT_EQ(r["structuredContent"].value("status", 0), 403) << r.dump();
  }
  for (int i : {4, 5}) EXPECT_EQ(mcpToolError(more["results"][i]), "") << more["results"][i].dump();
  EXPECT_EQ(demo.SQL("SELECT count(*) FROM providers WHERE slug='demo2'"), "0");
}

}  // namespace
