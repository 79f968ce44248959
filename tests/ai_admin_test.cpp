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
#include <string>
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
    srv_->Start({FmServer::StorageRow("docs", srv_->root() / "docs", false),
                 FmServer::AccountRow("deputy@x.test", "deputy", "admin")});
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
  EXPECT_EQ(admin, 28u) << names;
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
}

}  // namespace
