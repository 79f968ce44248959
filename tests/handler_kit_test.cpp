// The handler kit's refusals through the real executable, in multi-tenant
// mode: the job queue's page bounds, a delegated administrator without the
// key of a route (by session, by token, anonymous), a tenant's
// administrator on a platform route, the reserved-name, precondition and
// ranged-read answers of the file manager, and every route of the router
// that a permission key guards refusing a caller without that key.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lib/crypto/hash.h"
#include "lib/http/recorder.h"
#include "support/catalogue_sql.h"
#include "httpapi/routes/route_testkit.h"
#include "httpapi/routes/router.h"
#include "support/tavmo_proc.h"
#include "support/bare.h"

namespace {

namespace fs = std::filesystem;
using namespace tavmo;
using namespace std::chrono_literals;
using testproc::Answer;

constexpr const char* kKitPassword = "handler-kit-password-1";

// The permission catalogue's keys, in its order.
const std::vector<std::string> kKitKeys = {
    "files.download", "files.create",  "files.modify",  "files.rename",       "files.move",     "files.delete",
    "files.purge",    "files.encrypt", "files.tag",     "share.links",        "share.upload_links", "share.users",
    "comments.write", "ai.use",        "ai.assistant",  "plugins.run",        "access.webdav",  "access.sftp",
    "access.ftp",     "access.s3",     "access.nfs",    "access.api",         "access.desktop", "account.edit",
    "admin.users",    "admin.grants",  "admin.shares",  "admin.audit",        "admin.monitor",  "admin.full"};

// Overrides denying every key but those allowed.
std::string kitOverrides(const std::set<std::string>& allowed) {
  nlohmann::json o = nlohmann::json::object();
  for (const auto& k : kKitKeys) o[k] = allowed.count(k) ? "allow" : "deny";
  return o.dump();
}

class HandlerKitTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    work_ = new fs::path(testproc::FreshDir("handler_kit"));
    fs::create_directories(*work_ / "data");
    fs::create_directories(*work_ / "files" / "docs");
    std::string bytes;
    for (int i = 0; i < 1000; i++) bytes.push_back(static_cast<char>('a' + (i * 7) % 26));
    std::ofstream(*work_ / "files" / "docs" / "data.bin", std::ios::binary) << bytes;
    start();
    proc_->Signal(SIGTERM);
    ASSERT_TRUE(proc_->Exited(60s)) << proc_->Log();
    delete proc_;
    proc_ = nullptr;

    exec("INSERT INTO storages (name, driver, mount_path, config_json) VALUES ('team', 'local', '/team', ?)",
         {nlohmann::json{{"path", (*work_ / "files").string()}}.dump()});
    exec("INSERT INTO providers (slug, realm, name, is_supertenant, enabled) VALUES ('acme', 'acme', 'Acme', 0, 1)");
    // Accounts with the administrator's password: one holding only
    // admin.audit (and API keys), one holding nothing, one holding only API
    // keys, and an administrator of the tenant acme.
    struct account {
      const char* email;
      const char* role;
      std::string overrides;
      bool tenant;
    } accounts[] = {{"audit@kit.test", "user", kitOverrides({"admin.audit", "access.api"}), false},
                    {"nokeys@kit.test", "user", kitOverrides({}), false},
                    {"apionly@kit.test", "user", kitOverrides({"access.api"}), false},
                    {"tadmin@kit.test", "admin", "", true}};
    for (const auto& a : accounts) {
      exec(std::string("INSERT INTO users (email, username, password_hash, role, provider_id, enabled, locale) "
                       "SELECT ?, ?, password_hash, ?, ") +
               (a.tenant ? "(SELECT id FROM providers WHERE slug = 'acme')" : "provider_id") +
               ", 1, '' FROM users WHERE email = 'root@kit.test'",
           {a.email, std::string(a.email).substr(0, std::string(a.email).find('@')), a.role});
      if (!a.overrides.empty()) {
        exec("INSERT INTO user_permissions (user_id, overrides_json) SELECT id, ? FROM users WHERE email = ?",
             {a.overrides, a.email});
      }
    }
    struct token {
      const char *email, *text, *kind, *label;
    } tokens[] = {{"audit@kit.test", "kit-audit-token", "user", "t"},
                  {"apionly@kit.test", "kit-api-token", "user", "t"},
                  {"apionly@kit.test", "kit-app-token", "app", " sync robot "}};
    for (const auto& t : tokens) {
      exec("INSERT INTO api_tokens (user_id, label, token_hash, scopes, kind) SELECT id, ?, ?, "
           "'read,write,delete,mcp', ? FROM users WHERE email = ?",
           {t.label, crypto::Sha256Hex(t.text), t.kind, t.email});
    }
    start();
    admin_ = new std::string(signIn("root@kit.test"));
    audit_ = new std::string(signIn("audit@kit.test"));
    nokeys_ = new std::string(signIn("nokeys@kit.test"));
    tadmin_ = new std::string(signIn("tadmin@kit.test", "acme"));
  }
  static void TearDownTestSuite() {
    delete proc_;
    proc_ = nullptr;
    if (work_) fs::remove_all(*work_);
    delete work_;
    for (auto* s : {admin_, audit_, nokeys_, tadmin_}) delete s;
  }
  static void start() {
    // Content search off: the queue page's cases want a queue that only
    // they fill, and a file another case writes would queue its text.
    std::vector<std::string> env = {std::string("TAVMO_ADMIN_PASSWORD=") + kKitPassword,
                                    "TAVMO_ADMIN_EMAIL=root@kit.test", "TAVMO_MULTI_TENANT=true",
                                    "TAVMO_SEARCH_CONTENT=false"};
    proc_ = new testproc::Process(TAVMO_BIN, testproc::Options{env, {"serve"}, "handler_kit", std::nullopt,
                                                               *work_ / "data"});
    ASSERT_TRUE(proc_->WaitReady()) << proc_->Log();
  }
  static void exec(const std::string& q, const std::vector<std::string>& args = {}) {
    std::string out = testproc::CatalogueSQL(*work_ / "data/instance.sqlite", q, args);
    ASSERT_EQ(out.rfind("error", 0), std::string::npos) << out;
  }
  static std::string signIn(const std::string& login, const std::string& realm = "") {
    nlohmann::json body{{"email", login}, {"password", kKitPassword}};
    if (!realm.empty()) body["realm"] = realm;
    auto a = testproc::Send(proc_->port(), "POST", "/api/auth/login", "Content-Type: application/json\r\n",
                            body.dump());
    EXPECT_EQ(a.status, 200) << login << ": " << a.body;
    auto j = nlohmann::json::parse(a.body, nullptr, false);
    return "Cookie: tavmo_session=" + (j.contains("token") ? j["token"].get<std::string>() : "") + "\r\n";
  }
  static Answer call(const std::string& method, const std::string& path, const std::string* who,
                     const std::string& extra = {}, const std::string& body = {}) {
    std::string headers = (who ? *who : std::string()) + extra;
    if (!body.empty() && extra.find("Content-Type") == std::string::npos) {
      headers += "Content-Type: application/json\r\n";
    }
    return testproc::Send(proc_->port(), method, path, headers, body);
  }
  static nlohmann::json json(const Answer& a) { return nlohmann::json::parse(a.body, nullptr, false); }

  static inline fs::path* work_ = nullptr;
  static inline testproc::Process* proc_ = nullptr;
  static inline std::string* admin_ = nullptr;
  static inline std::string* audit_ = nullptr;
  static inline std::string* nokeys_ = nullptr;
  static inline std::string* tadmin_ = nullptr;
};

TEST_F(HandlerKitTest, QueuePageBoundsAndDelegatedRefusals) {
  auto page = call("GET", "/api/admin/queue?limit=10000&offset=-5", admin_);
  ASSERT_EQ(page.status, 200) << page.body << proc_->Log();
  EXPECT_NE(page.body.find("\"limit\":500,\"offset\":0"), std::string::npos) << page.body;
  EXPECT_EQ(json(page)["items"], nlohmann::json::array());

  // admin.audit only: the audit log is open, the monitor's routes are not.
  EXPECT_NE(call("GET", "/api/admin/audit", audit_).status, 403);
  auto refused = call("GET", "/api/admin/queue", audit_, "Accept-Language: tr\r\n");
  EXPECT_EQ(refused.status, 403) << refused.body;
  auto j = json(refused);
  EXPECT_EQ(refused.body.find("{\"error\":\"permission_denied\",\"permission\":\"admin.monitor\",\"source\":"), 0u)
      << refused.body;
  EXPECT_EQ(j["source"]["kind"], "override");
  EXPECT_EQ(j["message"], "Bir yönetici hesabınız için “kullanımı ve iş kuyruğunu görüntülemek” iznini kapattı.");

  std::string token = "X-Tavmo-Token: kit-audit-token\r\n";
  auto byToken = call("GET", "/api/admin/queue", &token);
  EXPECT_EQ(byToken.status, 403) << byToken.body;
  EXPECT_EQ(tavmo::testproc::Bare(byToken.body), (nlohmann::json{{"error", "delegated administration is available to a signed-in "
                                                     "session only, not to an API token"}}));
  auto anonymous = call("GET", "/api/admin/queue", nullptr);
  EXPECT_EQ(anonymous.status, 401);
  EXPECT_EQ(tavmo::testproc::Bare(anonymous.body), (nlohmann::json{{"error", "unauthorized"}}));
}

TEST_F(HandlerKitTest, AnAppTokenCannotManageItsOwnersCredentials) {
  std::string app = "X-Tavmo-Token: kit-app-token\r\n", person = "X-Tavmo-Token: kit-api-token\r\n";
  std::string id = testproc::CatalogueSQL(*work_ / "data/instance.sqlite",
                                          "SELECT id FROM api_tokens WHERE label = ' sync robot '");
  for (const char* path : {"/api/tokens", "/api/auth/s3-keys", "/api/auth/ssh-keys", "/api/auth/nfs-exports"}) {
    auto refused = call("GET", path, &app);
    EXPECT_EQ(refused.status, 403) << path << refused.body;
    EXPECT_EQ(tavmo::testproc::Bare(refused.body),
              (nlohmann::json{{"error", "this request is authenticated by an app token (sync robot, id " + id +
                                            "), which cannot manage its owner's credentials (API tokens, S3 access "
                                            "keys, SSH keys, NFS exports). Sign in as a person to mint your own, or "
                                            "- if this token really belongs to one person - change its kind with "
                                            "PATCH /api/admin/ai-tokens/" + id + " {\"kind\":\"user\"}."},
                              {"reason", "app_token"},
                              {"token_kind", "app"}}))
        << path;
    auto own = call("GET", path, &person);
    EXPECT_NE(json(own).value("reason", ""), "app_token") << path << own.body;
  }
}

TEST_F(HandlerKitTest, ATenantAdministratorIsRefusedPlatformRoutes) {
  for (auto [method, path] : {std::pair<const char*, const char*>{"GET", "/api/admin/queue/stats"},
                              {"GET", "/api/admin/queue"},
                              {"DELETE", "/api/admin/queue/abc"}}) {
    auto a = call(method, path, tadmin_);
    EXPECT_EQ(a.status, 403) << path << ": " << a.body;
    auto j = json(a);
    EXPECT_EQ(j["error"], "supertenant_only") << path;
    EXPECT_EQ(j["detail"], "the job queue is instance-wide and its payloads name every tenant's paths") << path;
    EXPECT_EQ(j["message"], "This is managed by the platform operator, not by a tenant's administrator.") << path;
  }
}

TEST_F(HandlerKitTest, ReservedNamesPreconditionsAndRanges) {
  auto folder = call("POST", "/api/files/manager?action=newfolder", admin_, {},
                     nlohmann::json{{"path", "team://"}, {"name", ".tavmo-trash"}}.dump());
  EXPECT_EQ(folder.status, 403) << folder.body;
  EXPECT_EQ(json(folder)["error"], "reserved_name");
  EXPECT_EQ(json(folder)["code"], "RESERVED_NAME");
  EXPECT_EQ(json(folder)["name"], ".tavmo-trash");
  EXPECT_FALSE(fs::exists(*work_ / "files" / ".tavmo-trash"));

  std::string form =
      "--kitB\r\nContent-Disposition: form-data; name=\"path\"\r\n\r\nteam://docs\r\n"
      "--kitB\r\nContent-Disposition: form-data; name=\"expect\"\r\n\r\nnone\r\n"
      "--kitB\r\nContent-Disposition: form-data; name=\"file[]\"; filename=\"data.bin\"\r\n\r\nreplaced\r\n"
      "--kitB--\r\n";
  auto upload = call("POST", "/api/files/manager?q=upload", admin_,
                     "Content-Type: multipart/form-data; boundary=kitB\r\n", form);
  EXPECT_EQ(upload.status, 412) << upload.body;
  EXPECT_EQ(json(upload)["code"], "PRECONDITION_FAILED");

  std::string whole = testproc::ReadText(*work_ / "files" / "docs" / "data.bin");
  ASSERT_EQ(whole.size(), 1000u);
  auto part = call("GET", "/api/files/manager?q=download&path=team://docs/data.bin", admin_,
                   "Range: bytes=100-199\r\n");
  EXPECT_EQ(part.status, 206) << part.head;
  EXPECT_EQ(part.body, whole.substr(100, 100));
  EXPECT_NE(part.head.find("Content-Range: bytes 100-199/1000"), std::string::npos) << part.head;

  // The same through curl's ranged download, against dd's cut of the file.
  fs::path got = *work_ / "curl-range.bin", want = *work_ / "dd-range.bin";
  std::string cookie = admin_->substr(0, admin_->size() - 2);
  std::string curl = "curl -s -o " + got.string() + " -w '%{http_code}' -r 100-199 -H '" + cookie +
                     "' 'http://127.0.0.1:" + std::to_string(proc_->port()) +
                     "/api/files/manager?q=download&path=team://docs/data.bin'";
  std::string code;
  if (FILE* f = ::popen(curl.c_str(), "r")) {
    char buf[16] = {};
    code = std::fgets(buf, sizeof buf, f) ? buf : "";
    ::pclose(f);
  }
  EXPECT_EQ(code, "206");
  ASSERT_EQ(std::system(("dd status=none if=" + (*work_ / "files/docs/data.bin").string() + " of=" + want.string() +
                         " skip=100 count=100 bs=1").c_str()),
            0);
  EXPECT_EQ(std::system(("cmp -s " + got.string() + " " + want.string()).c_str()), 0);
}

// Guards that only note their names in the chain of the request served.
thread_local std::vector<std::string>* kitChain = nullptr;

http::Middleware kitTag(std::string name) {
  return [name](http::Handler next) -> http::Handler {
    return [name, next](http::ResponseWriter& w, http::Request& r) {
      if (kitChain) kitChain->push_back(name);
      next(w, r);
    };
  };
}

class ChainGuards final : public routes::Guards {
 public:
  http::Middleware SignIn(bool) override { return kitTag("signin"); }
  http::Middleware APIToken(bool) override { return kitTag("apitoken"); }
  http::Middleware AnnotateToken() override { return kitTag("annotate"); }
  http::Middleware AnnotateUser() override { return kitTag("annotate"); }
  http::Middleware RequireVerb(std::string_view) override { return kitTag("verb"); }
  http::Middleware RequireScope(std::string_view) override { return kitTag("scope"); }
  http::Middleware RequirePermission(std::string_view k) override { return kitTag("perm:" + std::string(k)); }
  http::Middleware RequirePersonalCaller() override { return kitTag("personal"); }
  http::Middleware RequireAdmin() override { return kitTag("admin"); }
  http::Middleware RequireAdminToken() override { return kitTag("admintoken"); }
  http::Middleware RequireAdminPermission(std::string_view k) override { return kitTag("perm:" + std::string(k)); }
  http::Middleware RequirePanel() override { return kitTag("panel"); }
  http::Middleware Confine() override { return kitTag("confine"); }
  http::Middleware TenantResolver() override { return kitTag("tenant"); }
  http::Middleware Audit() override { return kitTag("audit"); }
};

// The router's own routes, walked; each served once in process to learn its
// guard chain. Every route whose chain holds a permission key is then asked
// of the executable by a signed-in caller without that key: a session that
// holds no key, or, where the group takes API tokens only, a token of an
// account that holds only "access.api" (which tokens need). It must be
// refused with the key of its first permission guard, which answers before
// the handler.
TEST_F(HandlerKitTest, EveryRouteGuardedByAKeyRefusesACallerWithoutIt) {
  routes::Deps deps;
  deps.RouteGuards = std::make_shared<ChainGuards>();
  http::Router tree = routes::BuildRouterTree(deps);
  std::vector<std::pair<std::string, std::string>> routes;
  ASSERT_TRUE(tree.Walk([&](std::string_view m, std::string_view p) {
    routes.emplace_back(std::string(m), std::string(p));
    return base::Ok();
  }));
  http::Handler served = tree.AsHandler();
  std::string token = "X-Tavmo-Token: kit-api-token\r\n";
  std::set<std::string> keys;
  size_t guarded = 0;
  for (const auto& [pattern_method, pattern] : routes) {
    std::string method = pattern_method == "*" ? "GET" : pattern_method;
    std::string target = routes::SampleTarget(pattern);
    std::vector<std::string> chain;
    kitChain = &chain;
    (void)http::Serve(served, http::NewRequest(method, target));
    kitChain = nullptr;
    std::string key;
    bool byToken = false;
    for (const auto& g : chain) {
      byToken = byToken || g == "apitoken";
      if (key.empty() && g.starts_with("perm:")) key = g.substr(5);
    }
    if (key.empty()) continue;
    guarded++;
    keys.insert(key);
    auto a = call(method, target, byToken ? &token : nokeys_, method == "GET" ? "" : "Content-Type: application/json\r\n",
                  method == "GET" ? "" : "{}");
    std::string where = method + " " + pattern;
    EXPECT_EQ(a.status, 403) << where << ": " << a.body;
    auto j = json(a);
    EXPECT_EQ(j.value("error", ""), "permission_denied") << where << ": " << a.body;
    EXPECT_EQ(j.value("permission", ""), key) << where << ": " << a.body;
    EXPECT_FALSE(j.value("message", "").empty()) << where;
  }
  // The route tables' keys, each on at least one route.
  EXPECT_EQ(keys, (std::set<std::string>{"ai.use", "files.tag", "comments.write", "plugins.run", "account.edit",
                                         "access.desktop", "access.s3", "access.sftp", "access.nfs", "access.api",
                                         "admin.users", "admin.grants", "admin.shares", "admin.audit",
                                         "admin.monitor"}));
  EXPECT_GT(guarded, 120u);
}

}  // namespace
