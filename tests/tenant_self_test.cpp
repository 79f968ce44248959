// A customer tenant's own administration through the real executable: the
// tenant a request acts on (its own for its administrator, the one the
// operator names), its own sign-in providers (kinds, names, settings a
// tenant may set, a failed test leaving nothing, the internal-address
// guard and the operator's switch against the private slapd and the
// private OpenID provider, the lock-out refusal), and its domains (added
// and checked against the private DNS server) and their certificates
// checked before they are stored, with the key sealed at rest.
//
// test-peer: signin
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/dns/dns_testkit.h"
#include "lib/http/client.h"
#include "lib/ldap/ldap_testing.h"
#include "support/tavmo_proc.h"
#include "support/tenant_exe.h"

namespace {

namespace fs = std::filesystem;
namespace testproc = tavmo::testproc;
using nlohmann::json;

constexpr const char* kAdminEmail = "root@self.test";
constexpr const char* kAdminPassword = "tenant-self-admin-password-42";

std::string readFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class TenantSelfExe : public testproc::TenantExe {
 protected:
  TenantSelfExe() : TenantExe("tenant_self", kAdminEmail, kAdminPassword) {}
  void start(const std::vector<std::string>& extra = {}, bool secretKey = true) {
    std::vector<std::string> env = {"TAVMO_TENANT_DOMAIN=tenants.test"};
    if (secretKey) env.push_back("TAVMO_SECRET_KEY=tenant-self-test-secret-key-0123456789");
    env.insert(env.end(), extra.begin(), extra.end());
    launch(env);
    if (HasFatalFailure()) return;
    root = signIn();
  }
  // A tenant and its administrator, who has no password (so its own
  // providers are its only way in) and acts through an API token.
  int64_t tenantWithAdmin(const std::string& slug, std::string& admin) {
    auto t = call(root, "POST", "/api/admin/providers", {{"slug", slug}, {"name", slug + " Ltd"}});
    EXPECT_EQ(t.status, 201) << t.text;
    int64_t id = t.body.value("id", 0);
    std::string email = "boss@" + slug + ".test";
    std::string out = sql(
        "INSERT INTO users (email, username, password_hash, role, provider_id, enabled) VALUES (?, ?, '', 'admin', ?, 1)",
        {email, slug + "-boss", std::to_string(id)});
    EXPECT_EQ(out.rfind("error", 0), std::string::npos) << out;
    admin = tokenOf(email, slug + "-boss-token");
    return id;
  }

  std::string root;
};

TEST_F(TenantSelfExe, ASingleTenantInstallRefusesEveryRoute) {
  start();
  const std::pair<const char*, const char*> routes[] = {
      {"GET", "/api/admin/tenant"},
      {"GET", "/api/admin/tenant?tenant=1"},
      {"POST", "/api/admin/tenant/auth-providers"},
      {"PATCH", "/api/admin/tenant/auth-providers/x"},
      {"DELETE", "/api/admin/tenant/auth-providers/x"},
      {"POST", "/api/admin/tenant/auth-providers/x/test"},
      {"PUT", "/api/admin/tenant/insecure"},
      {"POST", "/api/admin/tenant/domains"},
      {"POST", "/api/admin/tenant/domains/1/check"},
      {"PUT", "/api/admin/tenant/domains/1/certificate"},
      {"DELETE", "/api/admin/tenant/domains/1/certificate"},
      {"DELETE", "/api/admin/tenant/domains/1"},
  };
  for (const auto& [method, path] : routes) {
    auto r = call(root, method, path, std::string(method) == "GET" ? json(nullptr) : json::object());
    EXPECT_EQ(r.status, 409) << method << " " << path << ": " << r.text;
    EXPECT_EQ(r.body.value("error", ""), "not_multi_tenant") << r.text;
    EXPECT_EQ(r.body.value("message", ""), "a single-tenant install has one tenant, its own") << r.text;
  }
}

TEST_F(TenantSelfExe, TheTenantOfARequestAndItsOwnProviders) {
  start({"TAVMO_MULTI_TENANT=true"});
  std::string acmeAdmin, betaAdmin;
  int64_t acme = tenantWithAdmin("acme", acmeAdmin);
  int64_t beta = tenantWithAdmin("beta", betaAdmin);
  std::string A = std::to_string(acme), B = std::to_string(beta);
  std::string platform = sql("SELECT id FROM providers WHERE is_supertenant = 1");

  struct selection {
    const char* name;
    std::string who;
    std::string query;
    int status;
    const char* error;
  };
  const selection cases[] = {
      {"the operator without a tenant", root, "", 400, "tenant_required"},
      {"the operator with a tenant that is no number", root, "?tenant=acme", 400, "tenant_required"},
      {"the operator with zero", root, "?tenant=0", 400, "tenant_required"},
      {"the operator with the platform's own tenant", root, "?tenant=" + platform, 409, "platform_tenant"},
      {"the operator with a tenant that does not exist", root, "?tenant=9999", 404, "tenant not found"},
      {"a tenant's administrator naming another tenant", acmeAdmin, "?tenant=" + B, 404, "tenant not found"},
      {"the operator naming the tenant", root, "?tenant=" + A, 200, ""},
      {"a tenant's administrator naming its own tenant", acmeAdmin, "?tenant=%20" + A + "%20", 200, ""},
      {"a tenant's administrator without a query", acmeAdmin, "", 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = call(c.who, "GET", "/api/admin/tenant" + c.query);
    EXPECT_EQ(r.status, c.status) << r.text;
    if (c.status != 200) {
      EXPECT_EQ(r.body.value("error", ""), c.error) << r.text;
      continue;
    }
    EXPECT_EQ(r.body["tenant"].value("realm", ""), "acme") << r.text;
    EXPECT_EQ(r.body["tenant"].value("id", 0), acme);
    EXPECT_EQ(r.body.value("platform_subdomain", ""), "acme.tenants.test");
    EXPECT_EQ(r.body.value("tenant_domain", ""), "tenants.test");
    EXPECT_EQ(r.body.value("tls_mode", ""), "proxy");
    EXPECT_EQ(r.body["drivers"], json({"oidc", "ldap"}));
    for (const auto& f : r.body["fields"]["ldap"]) EXPECT_NE(f.value("key", ""), "ca_file");
  }

  std::string acmeTenant = "/api/admin/tenant/auth-providers?tenant=" + A;
  auto pam = call(root, "POST", acmeTenant, {{"driver", "pam"}});
  EXPECT_EQ(pam.status, 400) << pam.text;
  EXPECT_EQ(pam.body.value("error", ""), "driver_invalid");
  EXPECT_EQ(pam.body.value("field", ""), "driver");

  // Without a slug the tenant's realm and the kind name it, then numbered.
  json oidc{{"driver", " OIDC "}, {"issuer", "https://id.acme.test"}, {"client_id", "files"}};
  for (const char* want : {"acme-oidc", "acme-oidc-2", "acme-oidc-3"}) {
    auto r = call(root, "POST", acmeTenant, oidc);
    ASSERT_EQ(r.status, 201) << r.text;
    EXPECT_EQ(r.body["provider"].value("name", ""), want);
    EXPECT_EQ(r.body["provider"].value("driver", ""), "oidc");
    EXPECT_EQ(r.body["provider"].value("origin", ""), "tenant");
    EXPECT_EQ(r.body["provider"].value("owner_provider_id", 0), acme);
    EXPECT_EQ(sql("SELECT p.provider_id || ' ' || p.source FROM provider_auth_instances p JOIN auth_instances a ON "
                  "a.id = p.instance_id WHERE a.slug = ?",
                  {want}),
              A + " explicit");
  }

  const std::pair<const char*, const char*> slugs[] = {
      {"a kind's name", "ldap"},       {"the local sign-in", "local"}, {"the tenant's own", "tenant"},
      {"a kind without its dash", "proxyheader"}, {"a leading dash", "-acme"},
      {"64 characters", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"},
  };
  for (const auto& [name, slug] : slugs) {
    SCOPED_TRACE(name);
    auto r = call(acmeAdmin, "POST", "/api/admin/tenant/auth-providers", {{"driver", "ldap"}, {"slug", slug}});
    EXPECT_EQ(r.status, 400) << r.text;
    EXPECT_EQ(r.body.value("error", ""), "slug_invalid") << r.text;
    EXPECT_EQ(r.body.value("field", ""), "slug") << r.text;
  }
  auto taken = call(betaAdmin, "POST", "/api/admin/tenant/auth-providers", {{"driver", "oidc"}, {"slug", "acme-oidc"}});
  EXPECT_EQ(taken.status, 409) << taken.text;
  EXPECT_EQ(taken.body.value("error", ""), "slug_taken");

  // A setting a tenant may not set is dropped; the stored row keeps none.
  auto dir = call(acmeAdmin, "POST", "/api/admin/tenant/auth-providers",
                  {{"driver", "ldap"},
                   {"slug", "acme-dir"},
                   {"label", "  Acme directory "},
                   {"config", {{"url", "ldaps://ldap.acme.test"}, {"base_dn", "dc=acme"}, {"ca_file", "/etc/shadow"}}}});
  ASSERT_EQ(dir.status, 201) << dir.text;
  EXPECT_EQ(dir.body["provider"].value("label", ""), "Acme directory");
  std::string cfg = sql("SELECT config_json FROM auth_instances WHERE slug = 'acme-dir'");
  EXPECT_NE(cfg.find("ldap.acme.test"), std::string::npos) << cfg;
  EXPECT_EQ(cfg.find("shadow"), std::string::npos) << cfg;

  // Another tenant's provider is not there for beta, in any route.
  const std::pair<const char*, const char*> foreign[] = {{"PATCH", "/api/admin/tenant/auth-providers/acme-dir"},
                                                         {"DELETE", "/api/admin/tenant/auth-providers/acme-dir"},
                                                         {"POST", "/api/admin/tenant/auth-providers/acme-dir/test"}};
  for (const auto& [method, path] : foreign) {
    auto r = call(betaAdmin, method, path, json::object());
    EXPECT_EQ(r.status, 404) << method << " " << path << ": " << r.text;
    EXPECT_EQ(r.body.value("error", ""), "no such provider");
  }
  auto over = call(acmeAdmin, "GET", "/api/admin/tenant");
  ASSERT_EQ(over.status, 200) << over.text;
  std::vector<std::string> own;
  for (const auto& p : over.body["providers"]) own.push_back(p.value("name", ""));
  EXPECT_EQ(own, (std::vector<std::string>{"acme-oidc", "acme-oidc-2", "acme-oidc-3", "acme-dir"})) << over.text;
  for (const auto& p : over.body["providers"]) EXPECT_FALSE(p["config_redacted"].contains("ca_file"));
  auto theirs = call(betaAdmin, "GET", "/api/admin/tenant");
  EXPECT_TRUE(theirs.body["providers"].empty()) << theirs.text;

  // A change naming what it does not change (the kind, the name, the
  // tenants, a setting a tenant may not set or no provider has) is refused
  // whole, naming that member; the row stays as it was.
  const std::string row = "SELECT label || '|' || driver || '|' || config_json FROM auth_instances WHERE slug = 'acme-dir'";
  const std::string kept = sql(row);
  struct refusal {
    json body;
    const char* field;
  };
  const refusal refused[] = {
      {{{"label", "Directory"}, {"driver", "oidc"}}, "driver"},
      {{{"label", "Directory"}, {"slug", "renamed"}}, "slug"},
      {{{"label", "Directory"}, {"tenants", {A}}}, "tenants"},
      {{{"label", "Directory"}, {"config", {{"url", "ldaps://other.acme.test"}, {"ca_file", "/etc/shadow"}}}},
       "ca_file"},
      {{{"label", "Directory"}, {"config", {{"no_such_setting", "x"}}}}, "no_such_setting"},
      {{{"label", "Directory"}, {"url", "ldaps://other.acme.test"}, {"ca_file", "/etc/shadow"}}, "ca_file"},
      {{{"label", "Directory"}, {"config", {{"url", "ldaps://other.acme.test"}}}, {"base_dn", "dc=x"}}, "base_dn"},
  };
  for (const auto& c : refused) {
    auto r = call(acmeAdmin, "PATCH", "/api/admin/tenant/auth-providers/acme-dir", c.body);
    EXPECT_EQ(r.status, 400) << c.body.dump() << ": " << r.text;
    EXPECT_EQ(r.body.value("field", ""), c.field) << r.text;
    EXPECT_EQ(r.body.value("error", ""), std::string("this request cannot change \"") + c.field + "\"") << r.text;
    EXPECT_EQ(sql(row), kept) << c.body.dump();
  }
  auto up = call(acmeAdmin, "PATCH", "/api/admin/tenant/auth-providers/acme-dir",
                 {{"label", "Directory"}, {"config", {{"url", "ldaps://ldap2.acme.test"}}}});
  ASSERT_EQ(up.status, 200) << up.text;
  EXPECT_NE(sql(row).find("ldap2.acme.test"), std::string::npos);
  auto flat = call(acmeAdmin, "PATCH", "/api/admin/tenant/auth-providers/acme-dir",
                   {{"label", "Directory"}, {"url", "ldaps://ldap3.acme.test"}});
  ASSERT_EQ(flat.status, 200) << flat.text;
  EXPECT_NE(sql(row).find("ldap3.acme.test"), std::string::npos);
  EXPECT_EQ(up.body["provider"].value("label", ""), "Directory");
  EXPECT_EQ(up.body["provider"].value("driver", ""), "ldap");
  EXPECT_EQ(sql("SELECT count(*) FROM auth_instances WHERE slug = 'renamed'"), "0");
  auto del = call(acmeAdmin, "DELETE", "/api/admin/tenant/auth-providers/acme-oidc-3");
  EXPECT_EQ(del.status, 200) << del.text;
  EXPECT_EQ(sql("SELECT count(*) FROM auth_instances WHERE slug = 'acme-oidc-3'"), "0");
}

TEST_F(TenantSelfExe, ATenantsDirectoryStaysOffLoopbackUntilTheOperatorAllowsIt) {
  auto dir = tavmo::ldap::testing::FindPrivateDirectory();
  if (!dir.skip.empty()) GTEST_SKIP() << dir.skip;
  std::string unit = dir.NewUnit("tenantself");
  ASSERT_FALSE(unit.empty());
  ASSERT_TRUE(dir.Load("dn: uid=ann," + unit +
                       "\nobjectClass: inetOrgPerson\nuid: ann\ncn: Ann\nsn: A\nmail: ann@acme.test\n"
                       "userPassword: ann directory password\n"));
  start({"TAVMO_MULTI_TENANT=true"});
  std::string admin;
  int64_t acme = tenantWithAdmin("acme", admin);
  std::string A = std::to_string(acme);
  json ldap{{"driver", "ldap"},
            {"slug", "acme-ldap"},
            {"enabled", true},
            {"config",
             {{"url", dir.URL()},
              {"start_tls", true},
              {"ca_pem", dir.CAPEM()},
              {"bind_dn", dir.admin},
              {"bind_password", dir.password},
              {"base_dn", unit}}}};

  // The directory is on loopback: the guarded test fails and nothing stays.
  auto refused = call(admin, "POST", "/api/admin/tenant/auth-providers", ldap);
  EXPECT_EQ(refused.status, 409) << refused.text;
  EXPECT_EQ(refused.body.value("error", ""), "test_failed") << refused.text;
  EXPECT_FALSE(refused.body.value("message", "").empty()) << refused.text;
  bool said = false;
  for (const auto& c : refused.body["checks"])
    if (c.value("status", "") == "fail" && !c.value("text", "").empty()) said = true;
  EXPECT_TRUE(said) << refused.text;
  // Refused at the connection, before any directory is asked, and said so.
  EXPECT_EQ(refused.body["failed"], json({"connect"})) << refused.text;
  for (const auto& c : refused.body["checks"]) {
    if (c.value("id", "") != "connect") continue;
    EXPECT_EQ(c["params"].value("reason", ""), "internal") << refused.text;
    EXPECT_NE(c.value("text", "").find("internal network"), std::string::npos) << refused.text;
  }
  // Plain LDAP carries the bind password in the clear: refused as such.
  json plain = ldap;
  plain["config"]["start_tls"] = false;
  auto clear = call(admin, "POST", "/api/admin/tenant/auth-providers", plain);
  EXPECT_EQ(clear.status, 409) << clear.text;
  EXPECT_EQ(clear.body["failed"], json({"encryption"})) << clear.text;
  EXPECT_EQ(sql("SELECT count(*) FROM auth_instances WHERE slug = 'acme-ldap'"), "0");
  EXPECT_EQ(sql("SELECT count(*) FROM provider_auth_instances WHERE provider_id = ?", {A}), "0");

  auto self = call(admin, "PUT", "/api/admin/tenant/insecure", {{"allow", true}});
  EXPECT_EQ(self.status, 403) << self.text;
  EXPECT_EQ(self.body.value("error", ""), "supertenant_only");
  auto bad = call(root, "PUT", "/api/admin/tenant/insecure?tenant=" + A, {{"allow", "yes"}});
  EXPECT_EQ(bad.status, 400) << bad.text;
  EXPECT_EQ(bad.body.value("error", ""), "allow required");
  auto on = call(root, "PUT", "/api/admin/tenant/insecure?tenant=" + A, {{"allow", true}});
  ASSERT_EQ(on.status, 200) << on.text;
  EXPECT_EQ(on.body["tenant"].value("allow_insecure_auth", false), true);

  auto made = call(admin, "POST", "/api/admin/tenant/auth-providers", ldap);
  ASSERT_EQ(made.status, 201) << made.text << proc->Log();
  EXPECT_EQ(made.body.value("test_ok", false), true) << made.text;
  auto test = call(admin, "POST", "/api/admin/tenant/auth-providers/acme-ldap/test", json::object());
  ASSERT_EQ(test.status, 200) << test.text;
  EXPECT_EQ(test.body.value("testable", false), true);
  EXPECT_EQ(test.body.value("ok", false), true) << test.text;
  auto over = call(admin, "GET", "/api/admin/tenant");
  ASSERT_EQ(over.body["providers"].size(), 1u) << over.text;
  EXPECT_EQ(over.body["providers"][0].value("state", ""), "running") << over.text;
  EXPECT_TRUE(over.body["providers"][0]["secrets_set"].value("bind_password", false)) << over.text;
  EXPECT_EQ(over.text.find(dir.password), std::string::npos);

  // The directory is the administrator's only way in.
  auto locked = call(admin, "DELETE", "/api/admin/tenant/auth-providers/acme-ldap?confirm_tenant_lockout=1");
  EXPECT_EQ(locked.status, 409) << locked.text;
  EXPECT_EQ(locked.body.value("error", ""), "tenant_lockout");
  EXPECT_NE(locked.body.value("message", "").find("acme Ltd"), std::string::npos) << locked.text;
  EXPECT_EQ(sql("SELECT count(*) FROM auth_instances WHERE slug = 'acme-ldap'"), "1");
  auto confirmed = call(root, "DELETE", "/api/admin/tenant/auth-providers/acme-ldap?tenant=" + A + "&confirm_tenant_lockout=1");
  EXPECT_EQ(confirmed.status, 200) << confirmed.text;
  EXPECT_EQ(sql("SELECT count(*) FROM auth_instances WHERE slug = 'acme-ldap'"), "0");

  // Switched off again, the next test of the same settings is guarded.
  ASSERT_EQ(call(root, "PUT", "/api/admin/tenant/insecure?tenant=" + A, {{"allow", false}}).status, 200);
  auto again = call(admin, "POST", "/api/admin/tenant/auth-providers", ldap);
  EXPECT_EQ(again.status, 409) << again.text;
  EXPECT_EQ(again.body["failed"], json({"connect"})) << again.text;
}

// A tenant's own OpenID provider is the private one on loopback: its test
// is refused at the connection while the tenant is guarded, says why, and
// passes once the operator allows internal addresses; switched back, the
// guard holds again. Nothing is saved by a test.
TEST_F(TenantSelfExe, ATenantsOpenIDProviderStaysOffLoopbackUntilTheOperatorAllowsIt) {
  const char* d = std::getenv("TAVMO_TEST_OIDC");
  if (d == nullptr) GTEST_SKIP() << "TAVMO_TEST_OIDC is not set (run through ctest)";
  if (fs::exists(fs::path(d) / "skip")) GTEST_SKIP() << readFile(fs::path(d) / "skip");
  std::string issuer = readFile(fs::path(d) / "issuer");
  issuer.erase(issuer.find_last_not_of(" \n") + 1);
  ASSERT_FALSE(issuer.empty());
  start({"TAVMO_MULTI_TENANT=true"});
  std::string client = "tenant-self-" + std::to_string(::getpid());
  const std::string redirect = "https://acme.tenants.test/api/auth/oidc/callback";
  {
    json reg{{"client_id", client}, {"client_secret", "tenant-oidc-secret"}, {"redirect_uris", {redirect}},
             {"user", {{"sub", "ann-1"}, {"email", "ann@acme.test"}, {"email_verified", true}}}};
    tavmo::http::Client c;
    auto req = tavmo::http::ClientRequest::WithBody("POST", issuer + "/test/clients", reg.dump());
    req.headers.Set("Content-Type", "application/json");
    auto resp = c.Do(tavmo::base::Background(), std::move(req));
    ASSERT_TRUE(resp && resp->status() == 200) << "the private provider took no client";
  }
  std::string admin;
  std::string A = std::to_string(tenantWithAdmin("acme", admin));
  // Saved switched off, so the save itself runs no test.
  auto made = call(admin, "POST", "/api/admin/tenant/auth-providers",
                   {{"driver", "oidc"},
                    {"slug", "acme-id"},
                    {"enabled", false},
                    {"config",
                     {{"issuer", issuer}, {"client_id", client}, {"client_secret", "tenant-oidc-secret"},
                      {"redirect_url", redirect}}}});
  ASSERT_EQ(made.status, 201) << made.text;
  EXPECT_EQ(made.text.find("tenant-oidc-secret"), std::string::npos);
  EXPECT_TRUE(made.body["provider"]["secrets_set"].value("client_secret", false)) << made.text;
  EXPECT_NE(sql("SELECT count(*) FROM auth_instances WHERE slug = 'acme-id'"), "0");
  auto checkOf = [](const json& body, const std::string& id) {
    for (const auto& c : body["checks"])
      if (c.value("id", "") == id) return c;
    return json();
  };
  const std::string test = "/api/admin/tenant/auth-providers/acme-id/test";

  auto guarded = call(admin, "POST", test, json::object());
  ASSERT_EQ(guarded.status, 200) << guarded.text;
  EXPECT_EQ(guarded.body.value("ok", true), false) << guarded.text;
  json discovery = checkOf(guarded.body, "discovery");
  EXPECT_EQ(discovery.value("status", ""), "fail") << guarded.text;
  EXPECT_EQ(discovery["params"].value("reason", ""), "internal") << guarded.text;
  EXPECT_NE(discovery.value("text", "").find("internal network"), std::string::npos) << guarded.text;

  ASSERT_EQ(call(root, "PUT", "/api/admin/tenant/insecure?tenant=" + A, {{"allow", true}}).status, 200);
  auto allowed = call(admin, "POST", test, json::object());
  ASSERT_EQ(allowed.status, 200) << allowed.text;
  EXPECT_EQ(checkOf(allowed.body, "discovery").value("status", ""), "ok") << allowed.text;
  EXPECT_EQ(allowed.body.value("ok", false), true) << allowed.text;
  // A draft with another client's secret is tested as typed, not saved.
  auto draft = call(admin, "POST", test, {{"config", {{"client_secret", "not the secret"}}}});
  ASSERT_EQ(draft.status, 200) << draft.text;
  EXPECT_EQ(checkOf(draft.body, "client").value("status", ""), "fail") << draft.text;
  EXPECT_EQ(call(admin, "POST", test, json::object()).body.value("ok", false), true);

  ASSERT_EQ(call(root, "PUT", "/api/admin/tenant/insecure?tenant=" + A, {{"allow", false}}).status, 200);
  auto again = call(admin, "POST", test, json::object());
  EXPECT_EQ(checkOf(again.body, "discovery")["params"].value("reason", ""), "internal") << again.text;
}

// A certificate and key for name, valid from a day ago for days (negative:
// ended already), made by openssl under faketime.
bool makeCert(const fs::path& dir, const std::string& stem, const std::string& name, int days_ago, int days) {
  std::string cmd = "cd '" + dir.string() + "' && faketime -f '-" + std::to_string(days_ago) +
                    "d' openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + stem +
                    ".key -out " + stem + ".crt -days " + std::to_string(days) + " -subj /CN=" + name +
                    " -addext subjectAltName=DNS:" + name + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

TEST_F(TenantSelfExe, DomainsAndTheCertificatesATenantBrings) {
  if (std::system("command -v faketime >/dev/null && command -v openssl >/dev/null") != 0) {
    GTEST_SKIP() << "faketime and openssl make the certificates";
  }
  fs::path certs = work / "certs";
  fs::create_directories(certs);
  ASSERT_TRUE(makeCert(certs, "right", "files.acme.test", 1, 30));
  ASSERT_TRUE(makeCert(certs, "other", "files.other.test", 1, 30));
  ASSERT_TRUE(makeCert(certs, "old", "files.acme.test", 40, 10));
  // The domain's checks ask the private DNS server, which knows no name.
  tavmo::dns::testing::Peer dns("self", tavmo::dns::testing::Peer::ScriptFrom(__FILE__, ".."));
  if (!dns.skip().empty()) GTEST_SKIP() << dns.skip();
  start({"TAVMO_MULTI_TENANT=true", "TAVMO_DNS_SERVER=" + dns.address()});
  std::string acmeAdmin, betaAdmin;
  int64_t acme = tenantWithAdmin("acme", acmeAdmin);
  tenantWithAdmin("beta", betaAdmin);
  std::string A = std::to_string(acme);

  auto add = call(acmeAdmin, "POST", "/api/admin/tenant/domains", {{"domain", "Files.Acme.Test."}});
  ASSERT_EQ(add.status, 201) << add.text;
  EXPECT_EQ(add.body.value("domain", ""), "files.acme.test");
  EXPECT_EQ(add.body.value("last_error_code", ""), "no_record");
  std::string id = std::to_string(add.body.value("id", 0));
  auto check = call(acmeAdmin, "POST", "/api/admin/tenant/domains/" + id + "/check");
  EXPECT_EQ(check.status, 200) << check.text;
  EXPECT_EQ(check.body["domain"].value("status", ""), "pending") << check.text;
  EXPECT_EQ(check.body.value("changed", true), false);

  auto over = call(acmeAdmin, "GET", "/api/admin/tenant");
  ASSERT_EQ(over.body["domains"].size(), 1u) << over.text;
  const json& d = over.body["domains"][0];
  EXPECT_EQ(d.value("domain", ""), "files.acme.test");
  EXPECT_EQ(d.value("status", ""), "pending");
  EXPECT_EQ(d.value("target", ""), "acme.tenants.test");
  EXPECT_EQ(d.value("own_certificate", true), false);

  std::string path = "/api/admin/tenant/domains/" + id + "/certificate";
  auto pem = [&](const char* stem, const char* keyStem) {
    return json{{"cert_pem", readFile(certs / (std::string(stem) + ".crt"))},
                {"key_pem", readFile(certs / (std::string(keyStem) + ".key"))}};
  };
  struct refusal {
    const char* name;
    json body;
    const char* error;
  };
  const refusal refusals[] = {
      {"another name", pem("other", "other"), "certificate_wrong_name"},
      {"another certificate's key", pem("right", "other"), "certificate_key_mismatch"},
      {"an ended certificate", pem("old", "old"), "certificate_expired"},
      {"text that is no certificate", {{"cert_pem", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"},
                                       {"key_pem", readFile(certs / "right.key")}}, "certificate_invalid"},
      {"no key", {{"cert_pem", readFile(certs / "right.crt")}, {"key_pem", "  "}}, "cert_pem and key_pem required"},
      {"a body over the limit", {{"cert_pem", std::string(300000, 'A')}, {"key_pem", "x"}}, "cert_pem and key_pem required"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.name);
    auto r = call(acmeAdmin, "PUT", path, c.body);
    EXPECT_EQ(r.status, 400) << r.text;
    EXPECT_EQ(r.body.value("error", ""), c.error) << r.text;
  }
  EXPECT_EQ(sql("SELECT length(tls_cert_pem) FROM provider_domains WHERE id = ?", {id}), "0");

  auto theirs = call(betaAdmin, "PUT", path, pem("right", "right"));
  EXPECT_EQ(theirs.status, 404) << theirs.text;
  EXPECT_EQ(theirs.body.value("error", ""), "domain not found");
  auto badID = call(acmeAdmin, "DELETE", "/api/admin/tenant/domains/x1");
  EXPECT_EQ(badID.status, 400) << badID.text;

  auto set = call(acmeAdmin, "PUT", path, pem("right", "right"));
  ASSERT_EQ(set.status, 200) << set.text;
  EXPECT_EQ(set.body.value("own_certificate", false), true);
  EXPECT_FALSE(set.body.value("tls_not_after", "").empty()) << set.text;
  EXPECT_EQ(set.text.find("PRIVATE KEY"), std::string::npos);
  std::string sealed = sql("SELECT tls_key_sealed FROM provider_domains WHERE id = ?", {id});
  EXPECT_EQ(sealed.rfind("enc:v1:", 0), 0u) << sealed;
  EXPECT_EQ(sealed.find("PRIVATE KEY"), std::string::npos);
  // A refused certificate leaves the stored one in place.
  EXPECT_EQ(call(acmeAdmin, "PUT", path, pem("other", "other")).status, 400);
  EXPECT_EQ(sql("SELECT tls_key_sealed FROM provider_domains WHERE id = ?", {id}), sealed);
  EXPECT_EQ(proc->Log().find("PRIVATE KEY"), std::string::npos);
  EXPECT_EQ(sql("SELECT count(*) FROM audit_log WHERE metadata_json LIKE '%PRIVATE KEY%'"), "0");

  for (bool had : {true, false}) {
    auto gone = call(acmeAdmin, "DELETE", path);
    ASSERT_EQ(gone.status, 200) << (had ? "first" : "second") << gone.text;
    EXPECT_EQ(gone.body.value("own_certificate", true), false);
  }
  EXPECT_EQ(sql("SELECT length(tls_key_sealed) || ' ' || coalesce(tls_not_after, 'none') FROM provider_domains WHERE id = ?", {id}),
            "0 none");

  EXPECT_EQ(call(betaAdmin, "DELETE", "/api/admin/tenant/domains/" + id).status, 404);
  auto del = call(root, "DELETE", "/api/admin/tenant/domains/" + id + "?tenant=" + A);
  EXPECT_EQ(del.status, 200) << del.text;
  EXPECT_EQ(sql("SELECT count(*) FROM provider_domains"), "0");
}

TEST_F(TenantSelfExe, WithoutASecretKeyNoCertificateIsStored) {
  if (std::system("command -v faketime >/dev/null && command -v openssl >/dev/null") != 0) {
    GTEST_SKIP() << "faketime and openssl make the certificates";
  }
  fs::path certs = work / "certs";
  fs::create_directories(certs);
  ASSERT_TRUE(makeCert(certs, "right", "files.acme.test", 1, 30));
  start({"TAVMO_MULTI_TENANT=true"}, false);
  std::string admin;
  int64_t acme = tenantWithAdmin("acme", admin);
  sql("INSERT INTO provider_domains (provider_id, domain, status) VALUES (?, 'files.acme.test', 'active')",
      {std::to_string(acme)});
  std::string id = sql("SELECT id FROM provider_domains");
  auto r = call(admin, "PUT", "/api/admin/tenant/domains/" + id + "/certificate",
                {{"cert_pem", readFile(certs / "right.crt")}, {"key_pem", readFile(certs / "right.key")}});
  EXPECT_EQ(r.status, 400) << r.text;
  EXPECT_EQ(r.body.value("error", ""), "certificate_needs_secret_key");
  EXPECT_EQ(sql("SELECT length(tls_cert_pem) + length(tls_key_sealed) FROM provider_domains"), "0");
}

}  // namespace
