// The settings endpoints through the real executable and a private SMTP
// sink (scripts/smtp-private.sh) that asks for a password: the mail
// password sealed at rest, masked in answers and kept when "***" comes
// back, never following a changed server or a weaker connection, the mail
// test signing in with it; login settings in force at once; the tenancy
// switch refused here; protection and instance settings checked whole
// before anything is written; a tenant's administrator writes only the
// tenant's own branding.
//
// test-peer: smtp
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/admin_exe.h"
#include "support/smtp_sink.h"

namespace {

namespace fs = std::filesystem;
namespace testproc = tavmo::testproc;
using nlohmann::json;

constexpr const char* kMailPassword = "s3cret-pw";

class SettingsExe : public testproc::AdminExe {
 protected:
  SettingsExe()
      : AdminExe("settings_admin", "root@settings.test", {"TAVMO_SECRET_KEY=settings-admin-test-secret-key-0123456789"}) {}
  void SetUp() override {
    sink.emplace(work / "sink", "SMTP_SINK_AUTH=mailer:" + std::string(kMailPassword));
    Start();
  }
  void TearDown() override {
    proc.reset();
    sink.reset();
    AdminExe::TearDown();
  }
  std::string stored(const std::string& key) {
    return sql("SELECT value FROM settings WHERE setting_key = '" + key + "'");
  }
  int mails() { return sink->Taken(); }

  std::optional<testproc::SmtpSink> sink;
};

TEST_F(SettingsExe, TheMailPasswordIsSealedMaskedAndKeptWithItsServer) {
  if (!sink->skip().empty()) GTEST_SKIP() << sink->skip();
  auto set = call("PATCH", "/api/admin/settings",
                  {{"smtp.host", "127.0.0.1"},
                   {"smtp.port", "2525"},
                   {"smtp.username", "mailer"},
                   {"smtp.from", "Tavmo <noreply@settings.test>"},
                   {"smtp.password", kMailPassword}});
  ASSERT_EQ(set.status, 200) << set.text;
  EXPECT_EQ(set.body.value("smtp.password", ""), "***");
  EXPECT_EQ(call("GET", "/api/admin/settings").body.value("smtp.password", ""), "***");
  EXPECT_EQ(sql("SELECT count(*) FROM settings WHERE value LIKE '%s3cret-pw%'"), "0");
  std::string sealed = stored("smtp.password");
  EXPECT_TRUE(sealed.starts_with("enc:v1:")) << sealed;

  // The mask sent back keeps the password, in a PATCH and in a PUT.
  auto masked = call("PATCH", "/api/admin/settings", {{"smtp.password", "***"}, {"smtp.port", sink->port()}});
  ASSERT_EQ(masked.status, 200) << masked.text;
  EXPECT_EQ(stored("smtp.port"), sink->port());
  EXPECT_EQ(call("PUT", "/api/admin/settings/smtp.password", {{"value", "***"}}).status, 200);
  EXPECT_EQ(stored("smtp.password"), sealed);

  // The mail test signs in with the kept password.
  auto verify = call("POST", "/api/admin/settings/smtp-test", json::object());
  ASSERT_EQ(verify.status, 200) << verify.text;
  EXPECT_EQ(verify.body, (json{{"ok", true}, {"sent", false}})) << testproc::ReadText(sink->dir() / "mail/auth.log");
  auto sent = call("POST", "/api/admin/settings/smtp-test", {{"to", "ops@settings.test"}});
  EXPECT_EQ(sent.body, (json{{"ok", true}, {"sent", true}})) << sent.text;
  EXPECT_EQ(mails(), 1);
  auto refused = call("POST", "/api/admin/settings/smtp-test", {{"to", "reject-me@settings.test"}});
  EXPECT_EQ(refused.body.value("ok", true), false) << refused.text;
  EXPECT_EQ(refused.body.value("stage", ""), "send");
  EXPECT_EQ(refused.body.value("reason", ""), "recipient");

  // A changed server or a weaker connection needs the password again.
  struct moved {
    const char* name;
    json body;
    const char* names;  // what the message names
  };
  ASSERT_EQ(call("PATCH", "/api/admin/settings", {{"smtp.tls", "starttls"}, {"smtp.password", kMailPassword}}).status,
            200);
  const moved cases[] = {
      {"another host", {{"smtp.host", "mail2.example.test"}}, "smtp.password"},
      {"the mask is no new password", {{"smtp.host", "mail2.example.test"}, {"smtp.password", "***"}}, "smtp.password"},
      {"TLS switched off", {{"smtp.tls", "none"}}, "smtp.tls"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = call("PATCH", "/api/admin/settings", c.body);
    EXPECT_EQ(r.status, 400) << r.text;
    EXPECT_EQ(r.body.value("error", ""), "SECRET_NEEDED");
    EXPECT_EQ(r.body.value("field", ""), "smtp.password");
    EXPECT_NE(r.body.value("message", "").find(c.names), std::string::npos) << r.text;
  }
  EXPECT_EQ(stored("smtp.host"), "127.0.0.1");
  EXPECT_EQ(stored("smtp.tls"), "starttls");
  // The host's case or a closing "/" is the same server.
  EXPECT_EQ(call("PATCH", "/api/admin/settings", {{"smtp.host", "127.0.0.1/"}}).status, 200);

  auto tenancy = call("PUT", "/api/admin/settings/tenancy.multi_tenant", {{"value", "true"}});
  EXPECT_EQ(tenancy.status, 400) << tenancy.text;
  EXPECT_EQ(tenancy.body.value("error", ""), "tenancy_setting");
  EXPECT_EQ(sql("SELECT count(*) FROM settings WHERE setting_key = 'tenancy.multi_tenant'"), "0");
  // Branding values are checked before they are stored.
  auto accent = call("PUT", "/api/admin/settings/branding.accent", {{"value", "blue-ish"}});
  EXPECT_EQ(accent.status, 400) << accent.text;
  EXPECT_EQ(sql("SELECT count(*) FROM settings WHERE setting_key = 'branding.accent'"), "0");
  EXPECT_EQ(call("PUT", "/api/admin/settings/branding.accent", {{"value", "#2f6ceb"}}).status, 200);
  EXPECT_EQ(stored("branding.accent"), "#2f6ceb");
  // A refused branding value leaves the others of the request unwritten.
  auto half = call("PATCH", "/api/admin/settings", {{"branding.footer_text", "Acme"}, {"branding.accent", "nope"}});
  EXPECT_EQ(half.status, 400) << half.text;
  EXPECT_EQ(half.body.value("field", ""), "branding.accent");
  EXPECT_EQ(sql("SELECT count(*) FROM settings WHERE setting_key = 'branding.footer_text'"), "0");
  auto css = call("PATCH", "/api/admin/settings", {{"ui.custom_css", "body { color: red; } </style><script>alert(1)</script>"}});
  EXPECT_EQ(css.status, 400) << css.text;
  EXPECT_EQ(sql("SELECT count(*) FROM settings WHERE setting_key = 'ui.custom_css'"), "0");
  auto policy = call("PUT", "/api/admin/settings/e2e.policy", {{"value", "Approval"}});
  EXPECT_EQ(policy.body.value("error", ""), "invalid_policy") << policy.text;
}

TEST_F(SettingsExe, LoginSettingsAreInForceAtOnceAndLimitsAreCheckedWhole) {
  auto login = call("PATCH", "/api/admin/settings", {{"login.window_seconds", 600}, {"login.ip_max_fails", "20"}});
  ASSERT_EQ(login.status, 200) << login.text;
  EXPECT_EQ(stored("login.window_seconds"), "600");
  auto guard = call("GET", "/api/admin/login-security");
  ASSERT_EQ(guard.status, 200) << guard.text;
  EXPECT_EQ(guard.text.find("\"ip_max_fails\":20") != std::string::npos, true) << guard.text;
  std::string audit = sql("SELECT action || '|' || metadata_json FROM audit_log WHERE action = "
                          "'login_security.update' ORDER BY id DESC LIMIT 1");
  EXPECT_NE(audit.find("changed_fields"), std::string::npos) << audit;

  struct refusal {
    const char* name;
    json body;
    const char* field;
  };
  const refusal cases[] = {
      {"no trash days", {{"trash_retention_days", 0}}, "trash_retention_days"},
      {"all checked before any write", {{"trash_retention_days", 90}, {"versions_keep_n", 5000}}, "versions_keep_n"},
      {"a typed limit", {{"drafts_limit", 0}}, "drafts_limit"},
      {"a long link ceiling", {{"share_max_ttl_days", 3651}}, "share_max_ttl_days"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = call("PATCH", "/api/admin/protection", c.body);
    EXPECT_EQ(r.status, 400) << r.text;
    EXPECT_EQ(r.body.value("field", ""), c.field);
    EXPECT_FALSE(r.body.value("message", "").empty());
  }
  EXPECT_EQ(sql("SELECT count(*) FROM settings WHERE setting_key IN ('trash.retention_days', 'versions.keep_n')"), "0");
  auto none = call("PATCH", "/api/admin/protection", json::object());
  EXPECT_EQ(none.body.value("error", ""), "no fields to update") << none.text;
  auto daemon = call("PATCH", "/api/admin/protection", {{"av_mode", " DAEMON "}});
  EXPECT_EQ(daemon.status, 400) << daemon.text;
  auto ok = call("PATCH", "/api/admin/protection",
                 {{"trash_retention_days", 90}, {"share_max_ttl_days", 0}, {"av_mode", " DAEMON "},
                  {"av_clamd_addr", "127.0.0.1:3310"}});
  ASSERT_EQ(ok.status, 200) << ok.text;
  EXPECT_EQ(ok.body.value("trash_retention_days", 0), 90);
  EXPECT_EQ(ok.body.value("shares_over_max_ttl", -1), 0);
  EXPECT_EQ(stored("antivirus.mode"), "daemon");
  EXPECT_EQ(ok.body["antivirus"].value("scan_mode", ""), "daemon");

  auto unknown = call("PATCH", "/api/admin/instance-settings", {{"no.such", "1"}});
  EXPECT_EQ(unknown.status, 400) << unknown.text;
  EXPECT_EQ(unknown.body.value("field", ""), "no.such");
  EXPECT_EQ(call("PATCH", "/api/admin/instance-settings", json::object()).body.value("error", ""),
            "no settings to update");
  auto items = call("GET", "/api/admin/instance-settings");
  ASSERT_EQ(items.status, 200) << items.text;
  EXPECT_FALSE(items.body["items"].empty());
}

// A tenant's own administrator writes only the tenant's branding: stored
// under the tenant's keys and read back over the instance's, every other key
// and the instance-wide pages refused as the platform operator's.
class TenantSettingsExe : public testproc::AdminExe {
 protected:
  TenantSettingsExe()
      : AdminExe("settings_tenant", "root@settings.test",
                 {"TAVMO_SECRET_KEY=settings-admin-test-secret-key-0123456789", "TAVMO_MULTI_TENANT=true"}) {}
  void SetUp() override { Start(); }
  std::string stored(const std::string& key) {
    return sql("SELECT value FROM settings WHERE setting_key = '" + key + "'");
  }
};

TEST_F(TenantSettingsExe, ATenantsAdministratorWritesOnlyItsOwnBranding) {
  auto acme = call("POST", "/api/admin/providers", {{"slug", "acme"}, {"name", "Acme"}, {"auth_type", "local"}});
  ASSERT_EQ(acme.status, 201) << acme.text;
  std::string tenant = std::to_string(acme.body.value("id", 0));
  auto boss = call("POST", "/api/admin/users",
                   {{"email", "boss@acme.test"}, {"password", "acme-boss-password-42"}, {"role", "admin"},
                    {"provider_id", acme.body.value("id", 0)}});
  ASSERT_EQ(boss.status, 200) << boss.text;
  ASSERT_EQ(call("PUT", "/api/admin/settings/branding.name", {{"value", "Platform Files"}}).status, 200);
  json in{{"email", "boss@acme.test"}, {"password", "acme-boss-password-42"}, {"realm", "acme"}};
  auto signedIn = testproc::Send(proc->port(), "POST", "/api/auth/login", "Content-Type: application/json\r\n", in.dump());
  ASSERT_EQ(signedIn.status, 200) << signedIn.body;
  std::string bossJar = "Cookie: tavmo_session=" + json::parse(signedIn.body).value("token", "") + "\r\n";
  auto asBoss = [&](const std::string& method, const std::string& path, const json& body = nullptr) {
    auto a = testproc::SendJSON(proc->port(), method, path, bossJar, body);
    return std::make_pair(a.status, json::parse(a.body, nullptr, false));
  };

  auto named = asBoss("PUT", "/api/admin/settings/branding.name", {{"value", "Acme Files"}});
  EXPECT_EQ(named.first, 200) << named.second.dump();
  EXPECT_EQ(stored("tenant." + tenant + ".branding.name"), "Acme Files");
  EXPECT_EQ(stored("branding.name"), "Platform Files");
  auto patched = asBoss("PATCH", "/api/admin/settings", {{"branding.footer_text", "Acme footer"}});
  ASSERT_EQ(patched.first, 200) << patched.second.dump();
  EXPECT_EQ(stored("tenant." + tenant + ".branding.footer_text"), "Acme footer");
  // The tenant reads its own branding over the instance's, and no tenant key.
  EXPECT_EQ(patched.second.value("branding.name", ""), "Acme Files");
  for (const auto& [k, v] : patched.second.items()) EXPECT_FALSE(k.starts_with("tenant.")) << k;
  // The platform's administrator reads the table as it is.
  EXPECT_EQ(call("GET", "/api/admin/settings").body.value("branding.name", ""), "Platform Files");

  struct refusal {
    const char* method;
    const char* path;
    json body;
  } refused[] = {
      {"PUT", "/api/admin/settings/smtp.host", {{"value", "mail.acme.test"}}},
      {"PATCH", "/api/admin/settings", {{"branding.name", "Acme again"}, {"smtp.port", "25"}}},
      {"POST", "/api/admin/settings/smtp-test", json::object()},
      {"GET", "/api/admin/protection", nullptr},
      {"PATCH", "/api/admin/protection", {{"trash_retention_days", 5}}},
      {"GET", "/api/admin/instance-settings", nullptr},
      {"PATCH", "/api/admin/instance-settings", {{"sync.default_interval_minutes", 30}}},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(std::string(r.method) + " " + r.path);
    auto a = asBoss(r.method, r.path, r.body);
    EXPECT_EQ(a.first, 403) << a.second.dump();
    EXPECT_EQ(a.second.value("error", ""), "supertenant_only");
    EXPECT_FALSE(a.second.value("message", "").empty());
  }
  auto host = asBoss("PUT", "/api/admin/settings/smtp.host", {{"value", "mail.acme.test"}});
  EXPECT_EQ(host.second.value("message", "").rfind("\"smtp.host\" is an instance-wide setting", 0), 0u)
      << host.second.dump();
  EXPECT_EQ(sql("SELECT count(*) FROM settings WHERE setting_key IN ('smtp.host', 'smtp.port', "
                "'trash.retention_days', 'sync.default_interval_minutes')"),
            "0");
  EXPECT_EQ(stored("tenant." + tenant + ".branding.name"), "Acme Files") << "a refused PATCH writes nothing";
}

// The settings list of a tenant's administrator holds what the tenant's
// own settings page shows, its branding, and no instance-wide key (the
// bootstrap administrator, the tenancy switch, sealed signing keys, mail);
// the platform's administrator reads every key.
TEST_F(TenantSettingsExe, ATenantsAdministratorListsOnlyItsBranding) {
  auto acme = call("POST", "/api/admin/providers", {{"slug", "acme"}, {"name", "Acme"}, {"auth_type", "local"}});
  ASSERT_EQ(acme.status, 201) << acme.text;
  auto boss = call("POST", "/api/admin/users",
                   {{"email", "boss@acme.test"}, {"password", "acme-boss-password-42"}, {"role", "admin"},
                    {"provider_id", acme.body.value("id", 0)}});
  ASSERT_EQ(boss.status, 200) << boss.text;
  ASSERT_EQ(call("PATCH", "/api/admin/settings",
                 {{"branding.name", "Platform Files"}, {"smtp.host", "mail.platform.test"}, {"smtp.password", "pw"}})
                .status,
            200);
  json in{{"email", "boss@acme.test"}, {"password", "acme-boss-password-42"}, {"realm", "acme"}};
  auto signedIn = testproc::Send(proc->port(), "POST", "/api/auth/login", "Content-Type: application/json\r\n", in.dump());
  ASSERT_EQ(signedIn.status, 200) << signedIn.body;
  std::string bossJar = "Cookie: tavmo_session=" + json::parse(signedIn.body).value("token", "") + "\r\n";

  auto asRoot = call("GET", "/api/admin/settings");
  ASSERT_EQ(asRoot.status, 200) << asRoot.text;
  const std::vector<std::string> instanceWide = {"auth.bootstrap_admin_id", "tenancy.multi_tenant", "smtp.host",
                                                 "smtp.password", "first_run_at"};
  for (const auto& k : instanceWide) EXPECT_TRUE(asRoot.body.contains(k)) << k << ": " << asRoot.text;
  std::vector<std::string> all;
  for (const auto& [k, v] : asRoot.body.items()) all.push_back(k);
  EXPECT_GT(all.size(), instanceWide.size());

  auto a = testproc::SendJSON(proc->port(), "GET", "/api/admin/settings", bossJar, nullptr);
  ASSERT_EQ(a.status, 200) << a.body;
  json asBoss = json::parse(a.body, nullptr, false);
  ASSERT_TRUE(asBoss.is_object()) << a.body;
  for (const auto& [k, v] : asBoss.items()) EXPECT_TRUE(k.starts_with("branding.")) << k << " was given to a tenant";
  EXPECT_EQ(asBoss.value("branding.name", ""), "Platform Files") << "the instance's branding shows through";
  for (const auto& k : all) {
    if (!k.starts_with("branding.")) {
      EXPECT_FALSE(asBoss.contains(k)) << k;
    }
  }
}

}  // namespace
