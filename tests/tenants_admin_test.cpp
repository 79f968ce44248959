// The platform operator's tenants and the multi-tenant switch through the
// real executable: realms chosen once and checked, secrets sealed at rest
// and not following a changed issuer, deleting a tenant's accounts only on
// an exact force=1 from a session, the switch stored for the next start
// and taken at it, locked by the environment, and a tenant's own
// administrator kept out of all of it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/tavmo_proc.h"
#include "support/tenant_exe.h"

namespace {

namespace fs = std::filesystem;
namespace testproc = tavmo::testproc;
using nlohmann::json;

constexpr const char* kTenantsAdminEmail = "root@tenants.test";
constexpr const char* kTenantsAdminPassword = "tenants-admin-password-42";
constexpr const char* kRootToken = "tenants-root-token";

class TenantsExe : public testproc::TenantExe {
 protected:
  TenantsExe() : TenantExe("tenants_admin", kTenantsAdminEmail, kTenantsAdminPassword) {}
  void start(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> env = {"TAVMO_SECRET_KEY=tenants-admin-test-secret-key-0123456789"};
    env.insert(env.end(), extra.begin(), extra.end());
    launch(env);
  }
  void stop() {
    proc->Signal(SIGTERM);
    ASSERT_TRUE(proc->Exited(std::chrono::seconds(60))) << proc->Log();
    proc.reset();
  }
};

TEST_F(TenantsExe, RealmsAreCheckedAndSuggested) {
  start();
  std::string root = signIn();
  auto acme = call(root, "POST", "/api/admin/providers", {{"slug", "acme"}, {"name", "Acme"}});
  ASSERT_EQ(acme.status, 201) << acme.text;
  EXPECT_EQ(acme.body.value("realm", ""), "acme");
  EXPECT_EQ(acme.body.value("enabled", false), true);
  EXPECT_EQ(acme.body.value("auth_type", ""), "oidc");
  EXPECT_EQ(acme.body.value("user_count", -1), 0);

  struct refusal {
    const char* name;
    json body;
    int status;
    const char* error;
    const char* field;
  };
  const refusal cases[] = {
      {"the same slug in capitals", {{"slug", "ACME"}, {"realm", "other"}}, 409, "slug_taken", "slug"},
      {"a realm another tenant holds", {{"slug", "acme-eu"}, {"realm", " Acme "}}, 409, "realm_taken", "realm"},
      {"a reserved realm in capitals", {{"slug", "x1"}, {"realm", "ADMIN"}}, 400, "realm_reserved", "realm"},
      {"a realm of 64 characters", {{"slug", "x2"}, {"realm", std::string(64, 'a')}}, 400, "realm_invalid", "realm"},
      {"a slug with a blank and no realm", {{"slug", "two words"}}, 400, "realm_invalid", "realm"},
      {"no slug", {{"name", "Nameless"}}, 400, "slug required", "slug"},
      {"a host in another case", {{"slug", "h2"}, {"host", " FILES.ACME.TEST "}}, 409, "host_taken", "host"},
  };
  ASSERT_EQ(call(root, "PATCH", "/api/admin/providers/" + std::to_string(acme.body.value("id", 0)),
                 {{"host", "files.acme.test"}})
                .status,
            200);
  std::string before = sql("SELECT count(*) FROM providers");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = call(root, "POST", "/api/admin/providers", c.body);
    EXPECT_EQ(r.status, c.status) << r.text;
    EXPECT_EQ(r.body.value("error", ""), c.error) << r.text;
    EXPECT_EQ(r.body.value("field", ""), c.field) << r.text;
  }
  EXPECT_EQ(sql("SELECT count(*) FROM providers"), before);

  // Two Turkish words with a dotted capital, a cedilla and a closing period.
  auto s = call(root, "GET", "/api/admin/providers/realm-suggestion?slug=%C4%B0stanbul%20%C3%87ar%C5%9F%C4%B1.");
  ASSERT_EQ(s.status, 200) << s.text;
  EXPECT_EQ(s.body.value("base", ""), "istanbul-carsi") << s.text;
  EXPECT_EQ(s.body.value("realm", ""), "istanbul-carsi");
  EXPECT_EQ(s.body.value("available", false), true);
  // A taken base offers the next free candidate, never the taken one.
  auto taken = call(root, "GET", "/api/admin/providers/realm-suggestion?slug=Acme");
  ASSERT_EQ(taken.status, 200) << taken.text;
  EXPECT_EQ(taken.body.value("base", ""), "acme");
  EXPECT_EQ(taken.body.value("realm", ""), "acme-2");
  auto reserved = call(root, "GET", "/api/admin/providers/realm-suggestion?slug=admin");
  EXPECT_NE(reserved.body.value("realm", ""), "admin") << reserved.text;

  // The realm never changes; sending it again in capitals passes.
  std::string path = "/api/admin/providers/" + std::to_string(acme.body.value("id", 0));
  EXPECT_EQ(call(root, "PATCH", path, {{"realm", "ACME"}, {"name", "Acme Ltd"}}).status, 200);
  auto moved = call(root, "PATCH", path, {{"realm", "acme-new"}});
  EXPECT_EQ(moved.status, 400) << moved.text;
  EXPECT_EQ(moved.body.value("error", ""), "realm_immutable");
  EXPECT_EQ(sql("SELECT realm || '|' || name FROM providers WHERE slug = 'acme'"), "acme|Acme Ltd");

  // The platform flag moves, and the platform's own tenant stays.
  auto platform = sql("SELECT id FROM providers WHERE is_supertenant = 1");
  auto unflag = call(root, "PATCH", "/api/admin/providers/" + platform, {{"is_supertenant", false}});
  EXPECT_EQ(unflag.status, 400) << unflag.text;
  auto off = call(root, "PATCH", "/api/admin/providers/" + platform, {{"enabled", false}});
  EXPECT_EQ(off.status, 400) << off.text;
  auto del = call(root, "DELETE", "/api/admin/providers/" + platform);
  EXPECT_EQ(del.status, 400) << del.text;
  auto next = call(root, "POST", "/api/admin/providers", {{"slug", "ops"}, {"name", "Ops"}, {"is_supertenant", true}});
  ASSERT_EQ(next.status, 201) << next.text;
  EXPECT_EQ(next.body.value("is_supertenant", false), true);
  EXPECT_EQ(next.body.value("realm", "x"), "");
  EXPECT_EQ(sql("SELECT group_concat(slug) FROM providers WHERE is_supertenant = 1"), "ops");
}

TEST_F(TenantsExe, SecretsAreSealedAndStayWithTheirIssuer) {
  start();
  std::string root = signIn();
  auto t = call(root, "POST", "/api/admin/providers",
                {{"slug", "beta"},
                 {"name", "Beta"},
                 {"oidc_issuer", "https://id.beta.test/realms/beta"},
                 {"oidc_client_id", "files"},
                 {"oidc_client_secret", "beta-client-secret-value"}});
  ASSERT_EQ(t.status, 201) << t.text;
  EXPECT_EQ(t.body.value("oidc_client_secret_set", false), true);
  EXPECT_EQ(t.body.value("oidc_client_secret", ""), "***");
  EXPECT_EQ(t.text.find("beta-client-secret-value"), std::string::npos);
  std::string path = "/api/admin/providers/" + std::to_string(t.body.value("id", 0));
  auto stored = [&] { return sql("SELECT oidc_client_secret FROM providers WHERE slug = 'beta'"); };
  std::string sealed = stored();
  EXPECT_TRUE(sealed.starts_with("enc:v1:")) << sealed;

  auto refused = call(root, "PATCH", path, {{"oidc_issuer", "http://127.0.0.1:9/x"}});
  EXPECT_EQ(refused.status, 400) << refused.text;
  EXPECT_EQ(refused.body.value("error", ""), "SECRET_NEEDED");
  EXPECT_EQ(refused.body.value("field", ""), "oidc_client_secret");
  EXPECT_FALSE(refused.body.value("message", "").empty());
  EXPECT_EQ(sql("SELECT oidc_issuer FROM providers WHERE slug = 'beta'"), "https://id.beta.test/realms/beta");
  // The masked form sent back is no new secret.
  auto masked = call(root, "PATCH", path, {{"oidc_issuer", "http://127.0.0.1:9/x"}, {"oidc_client_secret", "***"}});
  EXPECT_EQ(masked.status, 400) << masked.text;

  // What keeps the secret: the issuer's case or closing "/", the redirect.
  const json kept[] = {{{"oidc_issuer", "HTTPS://id.beta.test/realms/beta/"}},
                       {{"oidc_redirect_url", "https://files.beta.test/api/auth/oidc/callback"}},
                       {{"name", "Beta GmbH"}, {"oidc_client_secret", "***"}}};
  for (const auto& body : kept) {
    auto r = call(root, "PATCH", path, body);
    EXPECT_EQ(r.status, 200) << body.dump() << ": " << r.text;
  }
  EXPECT_EQ(stored(), sealed);

  auto moved = call(root, "PATCH", path,
                    {{"oidc_issuer", "http://127.0.0.1:9/x"}, {"oidc_client_secret", "another-secret-typed-again"}});
  EXPECT_EQ(moved.status, 200) << moved.text;
  EXPECT_EQ(moved.body.value("oidc_issuer", ""), "http://127.0.0.1:9/x");
  std::string resealed = stored();
  EXPECT_TRUE(resealed.starts_with("enc:v1:")) << resealed;
  EXPECT_NE(resealed, sealed);
  EXPECT_EQ(sql("SELECT count(*) FROM providers WHERE oidc_client_secret LIKE '%secret%'"), "0");
  auto list = call(root, "GET", "/api/admin/providers");
  ASSERT_EQ(list.status, 200);
  EXPECT_EQ(list.text.find("another-secret-typed-again"), std::string::npos);
  EXPECT_EQ(list.text.find("enc:v1:"), std::string::npos);
}

TEST_F(TenantsExe, DeletingATenantsAccountsNeedsExactForceFromASession) {
  start();
  std::string root = signIn();
  std::string rootToken = tokenOf(kTenantsAdminEmail, kRootToken);
  auto t = call(root, "POST", "/api/admin/providers", {{"slug", "gamma"}, {"name", "Gamma"}});
  ASSERT_EQ(t.status, 201) << t.text;
  std::string id = std::to_string(t.body.value("id", 0));
  std::string path = "/api/admin/providers/" + id;
  std::string out = sql(
      "INSERT INTO users (email, username, password_hash, role, provider_id, enabled) SELECT 'ann@gamma.test', 'ann', "
      "password_hash, 'user', ?, 1 FROM users WHERE email = ?",
      {id, kTenantsAdminEmail});
  ASSERT_EQ(out.rfind("error", 0), std::string::npos) << out;
  fs::create_directories(work / "files");
  std::string storage = sql(
      "INSERT INTO storages (name, driver, mount_path, config_json, sync_mode, uid) VALUES ('Docs', 'local', '/Docs', "
      "?, 'lazy', 'uid-docs') RETURNING id",
      {json{{"path", (work / "files").string()}}.dump()});
  ASSERT_EQ(storage.rfind("error", 0), std::string::npos) << storage;
  auto linked = call(root, "POST", path + "/storages", {{"storage_id", std::stoll(storage)}});
  ASSERT_EQ(linked.status, 200) << linked.text;
  EXPECT_EQ(call(root, "POST", path + "/storages", {{"storage_id", std::stoll(storage)}}).body["storage_ids"],
            json::array({std::stoll(storage)}));
  EXPECT_EQ(call(root, "POST", path + "/storages", {{"storage_id", 987654}}).status, 404);
  EXPECT_EQ(call(root, "GET", path).body.value("user_count", 0), 1);

  for (const char* force : {"", "?force=true", "?force=yes", "?force=", "?force=01"}) {
    SCOPED_TRACE(force);
    auto r = call(root, "DELETE", path + force);
    EXPECT_EQ(r.status, 409) << r.text;
    EXPECT_EQ(r.body.value("user_count", 0), 1) << r.text;
  }
  auto byToken = call(rootToken, "DELETE", path + "?force=1");
  EXPECT_EQ(byToken.status, 403) << byToken.text;
  EXPECT_EQ(byToken.body.value("error", ""), "session_required");
  EXPECT_EQ(sql("SELECT count(*) FROM users WHERE email = 'ann@gamma.test'"), "1");

  // An API token may rename a tenant but not suspend it.
  EXPECT_EQ(call(rootToken, "PATCH", path, {{"name", "Gamma Two"}}).status, 200);
  auto suspend = call(rootToken, "PATCH", path, {{"enabled", false}});
  EXPECT_EQ(suspend.status, 403) << suspend.text;
  EXPECT_EQ(suspend.body.value("error", ""), "session_required");
  auto suspended = call(root, "PATCH", path, {{"enabled", false}});
  EXPECT_EQ(suspended.status, 200) << suspended.text;
  EXPECT_EQ(suspended.body.value("enabled", true), false);

  auto gone = call(root, "DELETE", path + "?force=1");
  ASSERT_EQ(gone.status, 200) << gone.text;
  EXPECT_EQ(gone.body.value("deleted_users", 0), 1);
  EXPECT_EQ(sql("SELECT count(*) FROM users WHERE email = 'ann@gamma.test'"), "0");
  EXPECT_EQ(sql("SELECT count(*) FROM provider_storages WHERE provider_id = " + id), "0");
  EXPECT_EQ(sql("SELECT count(*) FROM storages WHERE id = " + storage), "1");
  EXPECT_EQ(call(root, "GET", path).status, 404);
  EXPECT_EQ(call(root, "GET", "/api/admin/providers/x").status, 400);
  // Without accounts neither force nor a session is needed.
  auto empty = call(root, "POST", "/api/admin/providers", {{"slug", "delta"}});
  ASSERT_EQ(empty.status, 201) << empty.text;
  auto plain = call(rootToken, "DELETE", "/api/admin/providers/" + std::to_string(empty.body.value("id", 0)));
  EXPECT_EQ(plain.status, 200) << plain.text;
  EXPECT_EQ(plain.body.value("deleted_users", -1), 0);
}

TEST_F(TenantsExe, TheSwitchIsStoredForTheNextStartAndTakenThere) {
  start();
  std::string root = signIn();
  std::string rootToken = tokenOf(kTenantsAdminEmail, kRootToken);
  auto fresh = call(root, "GET", "/api/admin/tenancy");
  ASSERT_EQ(fresh.status, 200) << fresh.text;
  EXPECT_EQ(fresh.body, (json{{"in_force", false},
                              {"next_start", false},
                              {"saved", nullptr},
                              {"locked", false},
                              {"restart_required", false},
                              {"tenants", 0}}));
  auto byToken = call(rootToken, "PUT", "/api/admin/tenancy", {{"enabled", true}});
  EXPECT_EQ(byToken.status, 403) << byToken.text;
  EXPECT_EQ(byToken.body.value("error", ""), "session_required");
  EXPECT_EQ(call(rootToken, "GET", "/api/admin/tenancy").status, 200);
  const std::pair<json, const char*> bad[] = {
      {json::object(), "enabled_required"}, {{{"enabled", "yes"}}, "bad json"}, {{{"enabled", true}, {"confirm", 3}}, "bad json"}};
  for (const auto& [body, error] : bad) {
    auto r = call(root, "PUT", "/api/admin/tenancy", body);
    EXPECT_EQ(r.status, 400) << r.text;
    EXPECT_EQ(r.body.value("error", ""), error) << body.dump();
  }
  EXPECT_EQ(sql("SELECT count(*) FROM settings WHERE setting_key = 'tenancy.multi_tenant'"), "0");

  auto on = call(root, "PUT", "/api/admin/tenancy", {{"enabled", true}});
  ASSERT_EQ(on.status, 200) << on.text;
  EXPECT_EQ(on.body.value("next_start", false), true);
  EXPECT_EQ(on.body.value("restart_required", false), true);
  EXPECT_EQ(on.body.value("saved", json()), true);
  EXPECT_EQ(sql("SELECT value FROM settings WHERE setting_key = 'tenancy.multi_tenant'"), "true");
  std::string audits = sql("SELECT count(*) FROM audit_log WHERE action = 'tenancy.enable'");
  EXPECT_EQ(audits, "1");
  // The same again writes nothing and leaves no audit row.
  EXPECT_EQ(call(root, "PUT", "/api/admin/tenancy", {{"enabled", true}}).body, on.body);
  EXPECT_EQ(sql("SELECT count(*) FROM audit_log WHERE action LIKE 'tenancy.%'"), "1");

  // The next start takes the stored mode.
  stop();
  start();
  root = signIn();
  auto taken = call(root, "GET", "/api/admin/tenancy");
  EXPECT_EQ(taken.body.value("in_force", false), true) << taken.text;
  EXPECT_EQ(taken.body.value("restart_required", true), false);
  EXPECT_EQ(call(root, "GET", "/api/admin/providers").body.value("multi_tenant", false), true);

  // Off with customer tenants needs their number typed.
  for (const char* slug : {"one", "two", "three"}) {
    ASSERT_EQ(call(root, "POST", "/api/admin/providers", {{"slug", slug}}).status, 201);
  }
  for (const json& confirm : {json(nullptr), json("2")}) {
    json body{{"enabled", false}};
    if (!confirm.is_null()) body["confirm"] = confirm;
    auto r = call(root, "PUT", "/api/admin/tenancy", body);
    EXPECT_EQ(r.status, 409) << r.text;
    EXPECT_EQ(r.body.value("error", ""), "confirm_required");
    EXPECT_EQ(r.body.value("tenants", 0), 3);
  }
  EXPECT_EQ(sql("SELECT value FROM settings WHERE setting_key = 'tenancy.multi_tenant'"), "true");
  auto off = call(root, "PUT", "/api/admin/tenancy", {{"enabled", false}, {"confirm", " 3 "}});
  ASSERT_EQ(off.status, 200) << off.text;
  EXPECT_EQ(off.body.value("restart_required", false), true);
  EXPECT_EQ(sql("SELECT value FROM settings WHERE setting_key = 'tenancy.multi_tenant'"), "false");
}

TEST_F(TenantsExe, TheEnvironmentLocksTheSwitchAndTenantsKeepToThemselves) {
  start({"TAVMO_MULTI_TENANT=true"});
  std::string root = signIn();
  auto view = call(root, "GET", "/api/admin/tenancy");
  ASSERT_EQ(view.status, 200) << view.text;
  EXPECT_EQ(view.body.value("locked", false), true);
  EXPECT_EQ(view.body.value("locked_by", ""), "environment");
  EXPECT_EQ(view.body.value("variable", ""), "TAVMO_MULTI_TENANT");
  EXPECT_EQ(sql("SELECT value FROM settings WHERE setting_key = 'tenancy.multi_tenant'"), "true");
  for (bool enabled : {true, false}) {
    auto r = call(root, "PUT", "/api/admin/tenancy", {{"enabled", enabled}});
    EXPECT_EQ(r.status, 409) << r.text;
    EXPECT_EQ(r.body.value("error", ""), "tenancy_locked");
    EXPECT_EQ(r.body.value("locked_by", ""), "environment");
  }

  auto acme = call(root, "POST", "/api/admin/providers", {{"slug", "acme"}, {"name", "Acme"}});
  ASSERT_EQ(acme.status, 201) << acme.text;
  auto boss = call(root, "POST", "/api/admin/users",
                   {{"email", "boss@acme.test"},
                    {"password", "acme-boss-password-42"},
                    {"role", "admin"},
                    {"provider_id", acme.body.value("id", 0)}});
  ASSERT_EQ(boss.status, 200) << boss.text;
  std::string tenantAdmin = tokenOf("boss@acme.test", "acme-boss-token");
  std::string id = std::to_string(acme.body.value("id", 0));
  const std::pair<const char*, const char*> routes[] = {
      {"GET", "/api/admin/providers"},
      {"GET", "/api/admin/providers/realm-suggestion?slug=x"},
      {"GET", "/api/admin/tenancy"},
      {"PATCH", "/api/admin/providers/ID"},
      {"DELETE", "/api/admin/providers/ID"},
      {"POST", "/api/admin/providers"},
      // What is the whole instance's and not a tenant's to read or change.
      {"GET", "/api/admin/search/stats"},
      {"POST", "/api/admin/search/rebuild"},
      {"GET", "/api/admin/search/settings"},
      {"PATCH", "/api/admin/search/settings"},
      {"PATCH", "/api/admin/tools/thumbnails/settings"},
      {"GET", "/api/admin/themes/"},
      {"PUT", "/api/admin/themes/mine"},
      {"DELETE", "/api/admin/themes/mine"},
  };
  for (const auto& [method, route] : routes) {
    std::string path = route;
    if (auto at = path.find("ID"); at != std::string::npos) path.replace(at, 2, id);
    auto r = call(tenantAdmin, method, path, method == std::string("GET") ? json(nullptr) : json{{"name", "Mine"}});
    EXPECT_EQ(r.status, 403) << method << " " << path << ": " << r.text;
    EXPECT_EQ(r.body.value("error", ""), "supertenant_only") << r.text;
  }
  EXPECT_EQ(sql("SELECT name FROM providers WHERE slug = 'acme'"), "Acme");
  EXPECT_EQ(sql("SELECT count(*) FROM custom_themes"), "0");
  // The thumbnail settings are shown to the tenant, but not as its to change.
  auto thumbs = call(tenantAdmin, "GET", "/api/admin/tools/thumbnails/settings");
  EXPECT_EQ(thumbs.status, 200) << thumbs.text;
  EXPECT_EQ(thumbs.body.value("editable", true), false) << thumbs.text;
}

}  // namespace
