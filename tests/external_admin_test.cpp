// The external services administration of the running executable: the
// document server seeded from the environment, listed with its secret
// masked, changed (addresses checked, the masked secret kept, a saved
// secret refused to a changed address, the editor language, the
// environment's note), tested from this server against closed loopback
// ports, and refused to a tenant's own administrator.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "support/tenant_exe.h"

namespace tavmo {
namespace {

using json = nlohmann::json;

class ExternalAdmin : public testproc::TenantExe {
 protected:
  ExternalAdmin() : TenantExe("external_admin", "op@external.test", "Operator-Pass-1") {}

  json entry(const std::string& who, const std::string& name) {
    auto list = call(who, "GET", "/api/admin/external/");
    EXPECT_EQ(list.status, 200) << list.text;
    for (const auto& e : list.body.value("entries", json::array()))
      if (e.value("Name", "") == name) return e;
    return nullptr;
  }
  std::string row(const std::string& name) {
    return sql("SELECT enabled || '|' || url || '|' || (secret_enc <> '') || '|' || options_json FROM external_services "
               "WHERE name=?",
               {name});
  }
};

TEST_F(ExternalAdmin, ChangesAndTests) {
  launch({"TAVMO_SECRET_KEY=external admin test key of 32 bytes!", "TAVMO_MULTI_TENANT=true",
          "TAVMO_ONLYOFFICE_URL=http://127.0.0.1:9/docs", "TAVMO_ONLYOFFICE_JWT=first-secret",
          "TAVMO_PUBLIC_URL=https://files.external.test"});
  const std::string op = signIn();

  json office = entry(op, "onlyoffice");
  ASSERT_TRUE(office.is_object()) << office;
  EXPECT_EQ(office["URL"], "http://127.0.0.1:9/docs");
  EXPECT_EQ(office["SecretEnc"], "***");
  EXPECT_EQ(office["env_managed"], true);
  EXPECT_EQ(office["editor_lang"], "auto");
  EXPECT_FALSE(office["editor_languages"].empty());
  EXPECT_TRUE(office["advisories"].is_array());
  EXPECT_EQ(call(op, "GET", "/api/admin/external/").body["public_url"], "https://files.external.test");
  const std::string stored = row("onlyoffice");

  // Refusals change nothing.
  struct Refusal {
    json body;
    int status;
    std::string error;
  } refusals[] = {
      {{{"url", "ftp://x"}}, 400, "url_invalid"},
      {{{"url", "http://"}}, 400, "url_invalid"},
      {{{"callback_url", "files.external.test"}}, 400, "url_invalid"},
      {{{"url", "http://127.0.0.2:9/docs"}, {"secret", "***"}}, 400, "SECRET_NEEDED"},
      {{{"url", "http://127.0.0.2:9/docs"}}, 400, "SECRET_NEEDED"},
      {{{"internal_url", "http://10.0.0.9:8080"}}, 400, "SECRET_NEEDED"},
      {{{"editor_lang", "xx-nowhere"}}, 400, "editor_lang_invalid"},
      {{{"enabled", "yes"}}, 400, "bad json"},
  };
  for (const auto& r : refusals) {
    auto got = call(op, "PATCH", "/api/admin/external/onlyoffice", r.body);
    EXPECT_EQ(got.status, r.status) << r.body.dump() << ": " << got.text;
    EXPECT_EQ(got.body.value("error", ""), r.error) << got.text;
    if (r.error != "bad json") {
      EXPECT_FALSE(got.body.value("message", "").empty()) << got.text;
    }
    EXPECT_EQ(row("onlyoffice"), stored) << r.body.dump();
  }
  EXPECT_EQ(call(op, "PATCH", "/api/admin/external/drawio", {{"editor_lang", "auto"}}).body.value("error", ""),
            "editor_lang_invalid");

  // The mask keeps the secret; a new address with a new secret is taken,
  // with the environment's note; AUTO clears the language.
  auto kept = call(op, "PATCH", "/api/admin/external/onlyoffice", {{"secret", "***"}, {"enabled", false}});
  ASSERT_EQ(kept.status, 200) << kept.text;
  EXPECT_EQ(kept.body["env_managed"], true);
  EXPECT_EQ(kept.body["env_var"], "TAVMO_ONLYOFFICE_URL");
  EXPECT_NE(kept.body.value("note", "").find("tavmo settings reseed --external"), std::string::npos) << kept.text;
  EXPECT_EQ(row("onlyoffice").substr(0, 30), "0|http://127.0.0.1:9/docs|1|{}");
  auto moved = call(op, "PATCH", "/api/admin/external/onlyoffice",
                    {{"url", "http://127.0.0.1:9/office/"}, {"secret", "second-secret"}, {"enabled", true},
                     {"callback_url", "https://files.external.test/"}, {"editor_lang", "tr"}});
  ASSERT_EQ(moved.status, 200) << moved.text;
  office = entry(op, "onlyoffice");
  EXPECT_EQ(office["URL"], "http://127.0.0.1:9/office/");
  EXPECT_EQ(office["callback_url"], "https://files.external.test");
  EXPECT_EQ(office["editor_lang"], "tr");
  EXPECT_EQ(office["LastState"], "unknown");
  EXPECT_EQ(proc->Log().find("second-secret"), std::string::npos);
  EXPECT_EQ(call(op, "PATCH", "/api/admin/external/onlyoffice", {{"editor_lang", "AUTO"}}).status, 200);
  EXPECT_EQ(entry(op, "onlyoffice")["editor_lang"], "auto");
  EXPECT_EQ(sql("SELECT count(*) FROM audit_log WHERE action='external.update'"), "3");
  // An empty secret removes it.
  ASSERT_EQ(call(op, "PATCH", "/api/admin/external/onlyoffice", {{"secret", ""}}).status, 200);
  EXPECT_EQ(entry(op, "onlyoffice")["SecretEnc"], "");

  // Tests from this server: the saved document server without a secret,
  // an unsaved diagram editor, a service with no row.
  auto saved = call(op, "POST", "/api/admin/external/onlyoffice/test");
  ASSERT_EQ(saved.status, 200) << saved.text;
  EXPECT_EQ(saved.body["unsaved"], false);
  EXPECT_EQ(saved.body["state"], "unconfigured") << saved.text;
  EXPECT_NE(saved.body.value("error", "").find("JWT secret is not"), std::string::npos) << saved.text;
  EXPECT_EQ(saved.body["checked_from"], "tavmo-server");
  EXPECT_EQ(saved.body["not_checked"], (json{"browser-to-service", "service-to-tavmo"}));
  EXPECT_EQ(sql("SELECT last_state FROM external_services WHERE name='onlyoffice'"), "unconfigured");
  auto draft = call(op, "POST", "/api/admin/external/onlyoffice/test",
                    {{"url", "http://127.0.0.1:9/other"}, {"secret", "draft-secret"}});
  ASSERT_EQ(draft.status, 200) << draft.text;
  EXPECT_EQ(draft.body["unsaved"], true);
  EXPECT_EQ(draft.body["reachable"], false);
  EXPECT_EQ(draft.body["state"], "unreachable") << draft.text;
  EXPECT_EQ(sql("SELECT last_state FROM external_services WHERE name='onlyoffice'"), "unconfigured")
      << "an unsaved test records nothing";
  EXPECT_EQ(call(op, "POST", "/api/admin/external/onlyoffice/test", {{"url", "ftp://x"}}).body.value("error", ""),
            "url_invalid");
  auto none = call(op, "POST", "/api/admin/external/nothing/test", json::object());
  EXPECT_EQ(none.status, 404) << none.text;
  EXPECT_EQ(none.body.value("error", ""), "unknown external service: nothing");
  EXPECT_EQ(call(op, "POST", "/api/admin/external/onlyoffice/test", "not json").status, 400);
  EXPECT_EQ(testproc::Send(proc->port(), "POST", "/api/admin/external/onlyoffice/test",
                           op + "Content-Type: application/json\r\n", "null")
                .status,
            200)
      << "a null body asks for nothing";

  // A tenant's own administrator is refused everything.
  auto acme = call(op, "POST", "/api/admin/providers", {{"slug", "acme"}, {"name", "Acme"}, {"auth_type", "local"}});
  ASSERT_EQ(acme.status, 201) << acme.text;
  auto boss = call(op, "POST", "/api/admin/users",
                   {{"email", "boss@acme.test"}, {"password", "acme-boss-password-42"}, {"role", "admin"},
                    {"provider_id", acme.body["id"]}});
  ASSERT_EQ(boss.status, 200) << boss.text;
  auto in = call("", "POST", "/api/auth/login",
                 {{"email", "boss@acme.test"}, {"password", "acme-boss-password-42"}, {"realm", "acme"}});
  ASSERT_EQ(in.status, 200) << in.text;
  const std::string tenantAdmin = "Cookie: tavmo_session=" + in.body.value("token", "") + "\r\n";
  EXPECT_EQ(call(tenantAdmin, "GET", "/api/admin/external/").status, 403);
  EXPECT_EQ(call(tenantAdmin, "PATCH", "/api/admin/external/onlyoffice", {{"enabled", false}}).status, 403);
  EXPECT_EQ(call(tenantAdmin, "POST", "/api/admin/external/onlyoffice/test").status, 403);
}

}  // namespace
}  // namespace tavmo
