// Tenants' own domains through the real executable, its DNS questions
// answered by the private DNS server (scripts/dns-peer-private.sh): adding
// a domain (names normalised, reserved and taken names refused), checks
// that make it active, keep it through DNS trouble and suspend it with one
// notice to the tenant's administrator, the reverse proxy's questions
// (curl from the trusted proxy address), a tenant's own certificate kept
// with its key sealed and handed only to a proxy that knows the hook
// secret, and the install started single-tenant again over the same data.
//
// test-peer: dns
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/dns/dns_testkit.h"
#include "support/command.h"
#include "support/tavmo_proc.h"
#include "support/tenant_exe.h"

namespace {

namespace fs = std::filesystem;
namespace testproc = tavmo::testproc;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kDomainsAdminEmail = "root@domains.test";
constexpr const char* kDomainsAdminPassword = "tenant-domains-admin-password-42";
constexpr const char* kHookSecret = "hook-secret-of-the-proxy-0123456789";

std::string fileText(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class TenantDomainsExe : public testproc::TenantExe {
 protected:
  TenantDomainsExe() : TenantExe("tenant_domains", kDomainsAdminEmail, kDomainsAdminPassword) {}
  void SetUp() override {
    TenantExe::SetUp();
    dns = std::make_unique<tavmo::dns::testing::Peer>("exe", tavmo::dns::testing::Peer::ScriptFrom(__FILE__, ".."));
    if (!dns->skip().empty()) GTEST_SKIP() << dns->skip();
    if (!tavmo::testcmd::Have("curl") || !tavmo::testcmd::Have("openssl")) GTEST_SKIP() << "curl and openssl";
  }
  void start(bool multiTenant) {
    launch({std::string("TAVMO_MULTI_TENANT=") + (multiTenant ? "true" : "false"), "TAVMO_TENANT_DOMAIN=files.example",
            "TAVMO_DNS_SERVER=" + dns->address(), "TAVMO_TRUSTED_PROXIES=127.0.0.1/32",
            "TAVMO_SECRET_KEY=tenant-domains-test-secret-key-0123456789"});
    if (HasFatalFailure()) return;
    root = signIn();
  }
  // curl from 127.0.0.1, the trusted proxy: "<status>\n<headers and body>".
  tavmo::testcmd::Result curl(const std::string& path, const std::vector<std::string>& headers = {}) {
    std::vector<std::string> argv = {"curl", "-s", "-i", "--max-time", "20", "-w", "\n%{http_code}"};
    for (const auto& h : headers) {
      argv.push_back("-H");
      argv.push_back(h);
    }
    argv.push_back("http://127.0.0.1:" + std::to_string(proc->port()) + path);
    return tavmo::testcmd::Run(argv, "", 30s);
  }
  static int statusOf(const tavmo::testcmd::Result& r) {
    auto nl = r.out.rfind('\n');
    return nl == std::string::npos ? 0 : std::atoi(r.out.c_str() + nl + 1);
  }
  static std::string bodyOf(const tavmo::testcmd::Result& r) {
    auto start = r.out.find("\r\n\r\n");
    auto nl = r.out.rfind('\n');
    if (start == std::string::npos || nl == std::string::npos || nl < start + 4) return "";
    return r.out.substr(start + 4, nl - start - 4);
  }

  std::unique_ptr<tavmo::dns::testing::Peer> dns;
  std::string root;
};

TEST_F(TenantDomainsExe, AddCheckServeAndCertify) {
  start(true);
  auto made = call(root, "POST", "/api/admin/providers", {{"slug", "acme"}, {"name", "Acme Ltd"}});
  ASSERT_EQ(made.status, 201) << made.text;
  std::string A = std::to_string(made.body.value("id", 0));
  ASSERT_EQ(sql("SELECT realm FROM providers WHERE id = ?", {A}), "acme");
  std::string out = sql(
      "INSERT INTO users (email, username, password_hash, role, provider_id, enabled) VALUES "
      "('boss@acme.test', 'acme-boss', '', 'admin', ?, 1)",
      {A});
  ASSERT_EQ(out.rfind("error", 0), std::string::npos) << out;
  std::string J = tokenOf("boss@acme.test", "acme-boss-token");
  const std::string base = "/api/admin/tenant/domains";

  // 1. Adding: the name normalised, the first check's finding recorded.
  auto added = call(J, "POST", base, {{"domain", "  Shop.Example. "}});
  ASSERT_EQ(added.status, 201) << added.text;
  EXPECT_EQ(added.body.value("domain", ""), "shop.example");
  EXPECT_EQ(added.body.value("status", ""), "pending");
  EXPECT_EQ(added.body.value("last_error_code", ""), "no_record");
  EXPECT_EQ(added.body.value("target", ""), "acme.files.example");
  std::string id = std::to_string(added.body.value("id", 0));
  struct refusal {
    const char* name;
    int status;
    const char* error;
  } refusals[] = {
      {"shop.example", 409, "domain_taken"},     {"files.example", 400, "domain_reserved"},
      {"x.files.example", 400, "domain_reserved"}, {"10.0.0.1", 400, "domain_invalid"},
      {"a", 400, "domain_invalid"},              {"-a.example", 400, "domain_invalid"},
  };
  for (const auto& c : refusals) {
    auto r = call(J, "POST", base, {{"domain", c.name}});
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.text;
    EXPECT_EQ(r.body.value("error", ""), c.error) << c.name;
  }
  auto idn = call(J, "POST", base, {{"domain", "bücher.example"}});
  ASSERT_EQ(idn.status, 201) << idn.text;
  EXPECT_EQ(idn.body.value("domain", ""), "xn--bcher-kva.example");
  EXPECT_EQ(sql("SELECT count(*) FROM provider_domains"), "2");

  // 2. Pointed (the peer answers in upper case with the final dot): active.
  auto check = [&](const char* zone) {
    dns->Zone(zone);
    auto r = call(J, "POST", base + "/" + id + "/check");
    EXPECT_EQ(r.status, 200) << r.text;
    return r.body["domain"];
  };
  json d = check("shop.example CNAME ACME.FILES.EXAMPLE.\n");
  EXPECT_EQ(d.value("status", ""), "active") << d.dump();
  EXPECT_FALSE(d.contains("last_error")) << d.dump();
  EXPECT_EQ(sql("SELECT status || '|' || (active_since IS NOT NULL) FROM provider_domains WHERE id = ?", {id}),
            "active|1");

  // 3. DNS trouble keeps it active; pointing elsewhere suspends it and
  // tells the tenant's administrator once.
  d = check("shop.example SERVFAIL\n");
  EXPECT_EQ(d.value("status", ""), "active");
  EXPECT_EQ(d.value("last_error_code", ""), "");
  EXPECT_EQ(d.value("last_error", ""), "");
  EXPECT_EQ(sql("SELECT count(*) FROM notifications WHERE event LIKE 'tenant_domain_%'"), "0");
  d = check("shop.example CNAME parked.registrar.example.\n");
  EXPECT_EQ(d.value("status", ""), "suspended");
  EXPECT_EQ(d.value("last_error_code", ""), "points_elsewhere");
  EXPECT_EQ(d["last_error_params"].value("found", ""), "parked.registrar.example");
  EXPECT_EQ(sql("SELECT count(*) FROM notifications WHERE event = 'tenant_domain_suspended' AND user_id = "
                "(SELECT id FROM users WHERE email = 'boss@acme.test')"),
            "1");
  d = check("shop.example CNAME acme.files.example.\n");
  EXPECT_EQ(d.value("status", ""), "active");
  EXPECT_EQ(sql("SELECT count(*) FROM notifications WHERE event = 'tenant_domain_restored'"), "1");

  // 4. The proxy's question.
  auto ask = curl("/api/tls/ask?domain=SHOP.EXAMPLE.");
  EXPECT_EQ(statusOf(ask), 200) << ask.out;
  EXPECT_EQ(bodyOf(ask), "ok\n");
  auto forwarded = curl("/api/tls/ask?domain=shop.example", {"X-Forwarded-For: 1.2.3.4"});
  EXPECT_EQ(statusOf(forwarded), 404) << forwarded.out;
  EXPECT_EQ(bodyOf(forwarded), "404 page not found\n");
  for (const char* q : {"unknown.example", "", "xn--bcher-kva.example"}) {
    auto r = curl(std::string("/api/tls/ask?domain=") + q);
    EXPECT_EQ(statusOf(r), 404) << q << ": " << r.out;
    EXPECT_EQ(bodyOf(r), "404 page not found\n") << q;
  }
  EXPECT_EQ(statusOf(curl("/api/tls/ask?domain=acme.files.example")), 200) << "the platform subdomain";

  // 5. Its own certificate: the key sealed at rest, handed to the proxy
  // that knows the hook secret.
  fs::path certs = work / "certs";
  fs::create_directories(certs);
  std::string cmd = "cd '" + certs.string() +
                    "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout shop.key "
                    "-out shop.crt -days 30 -subj /CN=shop.example -addext subjectAltName=DNS:shop.example "
                    ">/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::string crt = fileText(certs / "shop.crt"), key = fileText(certs / "shop.key");
  auto put = call(J, "PUT", base + "/" + id + "/certificate", {{"cert_pem", crt}, {"key_pem", key}});
  ASSERT_EQ(put.status, 200) << put.text;
  EXPECT_EQ(put.text.find("PRIVATE KEY"), std::string::npos);
  EXPECT_EQ(sql("SELECT substr(tls_key_sealed, 1, 7) FROM provider_domains WHERE id = ?", {id}), "enc:v1:");
  std::string db = fileText(work / "data/instance.sqlite") + fileText(work / "data/instance.sqlite-wal");
  EXPECT_EQ(db.find("BEGIN PRIVATE KEY"), std::string::npos);

  const std::string certPath = "/api/tls/certificate?server_name=shop.example";
  EXPECT_EQ(statusOf(curl(certPath, {std::string("X-Tavmo-TLS-Hook-Secret: ") + kHookSecret})), 404)
      << "no secret configured: nobody is answered";
  auto set = call(root, "PUT", "/api/admin/settings/tls.hook_secret", {{"value", kHookSecret}});
  ASSERT_EQ(set.status, 200) << set.text;
  EXPECT_EQ(sql("SELECT substr(value, 1, 7) FROM settings WHERE setting_key = 'tls.hook_secret'"), "enc:v1:");
  auto listed = call(root, "GET", "/api/admin/settings");
  EXPECT_EQ(listed.text.find(kHookSecret), std::string::npos) << "the secret is never shown";
  struct hook {
    const char* name;
    std::vector<std::string> headers;
    int status;
  } hooks[] = {
      {"without the secret", {}, 404},
      {"with another secret", {"X-Tavmo-TLS-Hook-Secret: not-the-secret"}, 404},
      {"forwarding a client", {std::string("X-Tavmo-TLS-Hook-Secret: ") + kHookSecret, "X-Real-IP: 1.2.3.4"}, 404},
  };
  for (const auto& h : hooks) {
    auto r = curl(certPath, h.headers);
    EXPECT_EQ(statusOf(r), h.status) << h.name << ": " << r.out;
    EXPECT_EQ(bodyOf(r), "404 page not found\n") << h.name;
  }
  auto pem = curl(certPath, {std::string("X-Tavmo-TLS-Hook-Secret: ") + kHookSecret});
  ASSERT_EQ(statusOf(pem), 200) << pem.out;
  EXPECT_NE(pem.out.find("Content-Type: application/x-pem-file"), std::string::npos) << pem.out;
  EXPECT_NE(pem.out.find("Cache-Control: no-store"), std::string::npos) << pem.out;
  auto trim = [](std::string s) {
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  };
  EXPECT_EQ(bodyOf(pem), trim(crt) + "\n" + trim(key) + "\n");
  auto none = curl("/api/tls/certificate?server_name=acme.files.example",
                   {std::string("X-Tavmo-TLS-Hook-Secret: ") + kHookSecret});
  EXPECT_EQ(statusOf(none), 204) << none.out;
  EXPECT_EQ(proc->Log().find("PRIVATE KEY"), std::string::npos);

  // A suspended domain's certificate is not handed out.
  check("shop.example A 192.0.2.1\n");
  EXPECT_EQ(statusOf(curl(certPath, {std::string("X-Tavmo-TLS-Hook-Secret: ") + kHookSecret})), 204);
  EXPECT_EQ(statusOf(curl("/api/tls/ask?domain=shop.example")), 404);

  // 6. Started single-tenant over the same data: maintenance mode, and the
  // tenant's administrator is refused.
  launch({"TAVMO_MULTI_TENANT=false", "TAVMO_TENANT_DOMAIN=files.example", "TAVMO_DNS_SERVER=" + dns->address(),
          "TAVMO_SECRET_KEY=tenant-domains-test-secret-key-0123456789"});
  ASSERT_FALSE(HasFatalFailure());
  std::string log = proc->Log();
  auto line = log.find("multi-tenant mode is off and the install has tenants");
  ASSERT_NE(line, std::string::npos) << log;
  EXPECT_NE(log.substr(line, log.find('\n', line) - line).find("tenants=1"), std::string::npos)
      << log.substr(line, 300);
  auto held = call(J, "GET", "/api/admin/tenant");
  EXPECT_EQ(held.status, 401) << held.text;
  EXPECT_EQ(held.body.value("reason", ""), "maintenance") << held.text;
  auto own = call(signIn(), "GET", "/api/admin/tenancy");
  EXPECT_EQ(own.status, 200) << "the platform's own tenant still signs in: " << own.text;
}

}  // namespace
