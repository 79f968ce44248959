// test-peer: wasm
//
// The platform operator's app administration in the real executable, called
// with curl as a user's shell does: an app installed and upgraded by the
// test tool on the stopped server's data, then listed, shown, switched off
// and on, put back to its kept version and removed through
// /api/admin/app-plugins. An administrator's API token and a tenant's
// administrator change nothing (the app_plugins row read before and after),
// a removal of an app that keeps data waits for its name, and with apps
// turned off the list still answers while every other route says so.
// The signing authorities: refused without the server's secret key, then
// downloaded, imported (a pair, a certificate authority, with the advice
// on its usages; the key never shown or logged) and retired.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testdir.h"
#include "lib/crypto/hash.h"
#include "support/cli_run.h"
#include "support/fm_server.h"
#include "support/program.h"

namespace {

namespace fs = std::filesystem;
using namespace tavmo;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr char kToken[] = "tvk_app_admin_token_0123456789abcdef";
constexpr char kBase[] = "/api/admin/app-plugins";

struct Reply {
  int status = 0;
  json body;
  std::string text;
};

class AppAdminExe : public ::testing::Test {
 protected:
  void SetUp() override {
    srv = std::make_unique<testproc::FmServer>("app_admin");
    work = srv->root() / "work";
    fs::create_directories(work);
  }
  void TearDown() override { srv.reset(); }

  // curl -sS -X method [-H header ...] [--data-binary @body] URL, the status
  // written after the body.
  Reply curl(const std::string& method, const std::string& path, const std::vector<std::string>& headers,
             const json& body = nullptr) {
    std::string cmd = "curl -sS -X " + method;
    for (const std::string& h : headers) cmd += " -H '" + h + "'";
    if (!body.is_null()) {
      fs::path f = work / "body.json";
      std::ofstream(f, std::ios::trunc) << (body.is_string() ? body.get<std::string>() : body.dump());
      cmd += " -H 'Content-Type: application/json' --data-binary @'" + f.string() + "'";
    }
    cmd += " -w '\\n%{http_code}' 'http://127.0.0.1:" + std::to_string(srv->port()) + kBase + path + "'";
    std::string out = base::CommandOutput(cmd);
    Reply r;
    auto nl = out.rfind('\n');
    r.text = nl == std::string::npos ? "" : out.substr(0, nl);
    r.status = std::atoi(out.substr(nl == std::string::npos ? 0 : nl + 1).c_str());
    r.body = json::parse(r.text, nullptr, false);
    return r;
  }
  std::string sql(const std::string& q) { return testprog::Trimmed(srv->SQL(q)); }
  testcli::Result apptool(std::vector<std::string> args) {
    args.insert(args.begin() + 1, srv->data().string());
    return testcli::Run(APPTOOL, args, {"PATH=/usr/bin:/bin", "TAVMO_TEST_TMP=" + work.string()}, "", 120s);
  }
  std::string manifest(const std::string& version) {
    fs::path f = work / ("echo-" + version + ".json");
    std::ofstream(f) << json{{"manifest_version", 1}, {"name", "echo"}, {"version", version},
                             {"label", {{"en", "Echo"}}}, {"permissions", {"settings"}}}
                            .dump();
    return f.string();
  }
  static std::string cookieOf(const std::string& line) {
    return line.substr(0, line.find("\r\n"));  // "Cookie: tavmo_session=..."
  }

  std::unique_ptr<testproc::FmServer> srv;
  fs::path work;
};

TEST_F(AppAdminExe, TheOperatorListsShowsSwitchesRollsBackAndRemovesAnApp) {
  srv->Start({}, {"TAVMO_MULTI_TENANT=true"});
  srv->Signal(SIGTERM);
  srv->AwaitExit();
  const std::string guest = std::string(TAVMO_GUESTS_DIR) + "/echo.wasm";
  auto made = apptool({"install", "--manifest", manifest("1.0.0"), "--wasm", guest, "--grant", "settings"});
  ASSERT_EQ(made.code, 0) << made.out << made.err;
  const std::string id = std::to_string(json::parse(made.out)["id"].get<int64_t>());
  auto up = apptool({"upgrade", id, "--manifest", manifest("1.1.0"), "--wasm",
                     std::string(TAVMO_GUESTS_DIR) + "/echo_v11.wasm"});
  ASSERT_EQ(up.code, 0) << up.out << up.err;
  // What the app keeps: one locked file; and a file-type choice naming it.
  for (const std::string& stmt :
       {"INSERT INTO app_plugin_locks (storage_id, path_hash, rel, plugin_id, plugin_name, reason) VALUES (1, 'h1', "
        "'docs/a.txt', " + id + ", 'echo', 'kept')",
        std::string("INSERT INTO file_associations (capability, ext, handlers_json) VALUES ('open', 'txt', "
                    "'[\"app:echo\"]')")}) {
    std::string out = srv->SQL(stmt);
    ASSERT_FALSE(out.starts_with("error:")) << out;
  }
  srv->Relaunch();
  const std::string email = sql("SELECT email FROM users WHERE role='admin' ORDER BY id LIMIT 1");
  srv->SQL("INSERT INTO api_tokens (user_id, label, token_hash, scopes) SELECT id, 't', '" +
           crypto::Sha256Hex(kToken) + "', 'read,write,delete,admin' FROM users WHERE email = '" + email + "'");
  const std::string J = cookieOf(srv->SignIn(email));
  const std::string T = std::string("Authorization: Bearer ") + kToken;
  const std::string row = "SELECT name || '|' || version || '|' || enabled FROM app_plugins";

  // 1. The list: the platform's sentences and the app's worded status.
  auto list = curl("GET", "/", {J});
  ASSERT_EQ(list.status, 200) << list.text;
  EXPECT_EQ(list.body["runtime"]["enabled"], true);
  EXPECT_EQ(list.body["runtime"]["said"]["state"], "Apps are on");
  EXPECT_TRUE(list.body["runtime"]["engines"].is_object());
  ASSERT_EQ(list.body["plugins"].size(), 1u) << list.text;
  EXPECT_EQ(list.body["plugins"][0]["name"], "echo");
  EXPECT_EQ(list.body["plugins"][0]["version"], "1.1.0");
  EXPECT_EQ(list.body["plugins"][0]["previous"]["version"], "1.0.0") << list.text;

  // 2. The app of the address.
  auto notNumber = curl("GET", "/abc", {J});
  EXPECT_EQ(notNumber.status, 400);
  EXPECT_EQ(notNumber.body.value("error", ""), "bad_id");
  EXPECT_EQ(notNumber.body.value("message", ""), "The id in the address is not a number.");
  auto missing = curl("GET", "/999", {J});
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body.value("error", ""), "not_found");
  EXPECT_EQ(missing.body.value("message", ""), "This app is not installed any more.");
  auto one = curl("GET", "/" + id, {J});
  ASSERT_EQ(one.status, 200) << one.text;
  EXPECT_EQ(one.body["plugin"]["name"], "echo");
  EXPECT_EQ(one.body["granted"], json::array({"settings"}));
  ASSERT_EQ(one.body["permissions"].size(), 1u) << one.text;
  EXPECT_EQ(one.body["permissions"][0]["id"], "settings");
  EXPECT_FALSE(one.body["permissions"][0].value("label", "").empty());
  EXPECT_EQ(one.body["manifest"]["name"], "echo");
  EXPECT_TRUE(one.body["settings"].is_object());
  EXPECT_TRUE(one.body["schedule"].is_array()) << one.text;

  // 3. Switching: every body without "enabled" is refused with its sentence.
  struct refusal {
    json body;
    const char* message;
  } refused[] = {
      {{{"auto_update", true}},
       "Automatic updates were removed: every newer version waits for an administrator's approval."},
      {json::object(), "Say whether the app is on: enabled, true or false."},
      {"not json", "Say whether the app is on: enabled, true or false."},
      {{{"enabled", "no"}}, "Say whether the app is on: enabled, true or false."},
  };
  for (const auto& r : refused) {
    auto a = curl("PATCH", "/" + id, {J}, r.body);
    EXPECT_EQ(a.status, 400) << r.body.dump();
    EXPECT_EQ(a.body.value("error", ""), "bad_request");
    EXPECT_EQ(a.body.value("message", ""), r.message);
  }
  EXPECT_EQ(sql(row), "echo|1.1.0|1");
  auto off = curl("PATCH", "/" + id, {J}, {{"enabled", false}, {"auto_update", true}});
  ASSERT_EQ(off.status, 200) << off.text;
  EXPECT_EQ(off.body["enabled"], false);
  EXPECT_EQ(sql(row), "echo|1.1.0|0");
  auto on = curl("PATCH", "/" + id, {J}, {{"enabled", true}});
  ASSERT_EQ(on.status, 200) << on.text;
  EXPECT_EQ(sql(row), "echo|1.1.0|1");

  // An API token and a tenant's administrator change nothing.
  auto acme = srv->PostJSON("/api/admin/providers", srv->SignIn(email),
                            {{"slug", "acme"}, {"name", "Acme"}, {"auth_type", "local"}});
  ASSERT_EQ(acme.status, 201) << acme.body;
  auto boss = srv->PostJSON("/api/admin/users", srv->SignIn(email),
                            {{"email", "boss@acme.test"},
                             {"password", "acme-boss-password-42"},
                             {"role", "admin"},
                             {"provider_id", json::parse(acme.body).value("id", 0)}});
  ASSERT_EQ(boss.status, 200) << boss.body;
  auto in = srv->PostJSON("/api/auth/login", "",
                          {{"email", "boss@acme.test"}, {"password", "acme-boss-password-42"}, {"realm", "acme"}});
  ASSERT_EQ(in.status, 200) << in.body;
  const std::string B = "Cookie: tavmo_session=" + json::parse(in.body).value("token", "");
  struct change {
    const char* method;
    std::string path;
    json body;
  } changes[] = {
      {"PATCH", "/" + id, {{"enabled", false}}},
      {"POST", "/" + id + "/rollback", nullptr},
      {"DELETE", "/" + id + "?confirm=echo", nullptr},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    auto byToken = curl(c.method, c.path, {T}, c.body);
    EXPECT_EQ(byToken.status, 403) << byToken.text;
    EXPECT_EQ(byToken.body.value("error", ""), "session_required");
    EXPECT_EQ(byToken.body.value("message", ""),
              "This needs an administrator signed in to the admin panel; an API key cannot manage plugins.");
    EXPECT_FALSE(byToken.body.value("detail", "").empty());
    auto byTenant = curl(c.method, c.path, {B}, c.body);
    EXPECT_EQ(byTenant.status, 403) << byTenant.text;
    EXPECT_EQ(byTenant.body.value("error", ""), "supertenant_only");
    EXPECT_EQ(sql(row), "echo|1.1.0|1");
  }
  auto tenantList = curl("GET", "/", {B});
  EXPECT_EQ(tenantList.status, 403);
  EXPECT_EQ(tenantList.body.value("error", ""), "supertenant_only");

  // 5. A check now: the uploaded app has no source, so nothing is checked,
  // and the time of the check is kept.
  auto check = curl("POST", "/updates/check", {J});
  ASSERT_EQ(check.status, 200) << check.text;
  ASSERT_TRUE(check.body.contains("report")) << check.text;
  EXPECT_EQ(check.body["report"]["checked"], 0);
  for (const char* list : {"updated", "available", "needs_approval", "failed"}) {
    EXPECT_EQ(check.body["report"][list], json::array()) << list;
  }
  EXPECT_FALSE(sql("SELECT value FROM settings WHERE setting_key = 'app_plugins.updates_checked_at'").empty());

  // Back to the kept version; the one it replaces is kept in turn.
  auto back = curl("POST", "/" + id + "/rollback", {J});
  ASSERT_EQ(back.status, 200) << back.text;
  EXPECT_EQ(back.body["version"], "1.0.0");
  EXPECT_EQ(sql(row), "echo|1.0.0|1");
  EXPECT_EQ(sql("SELECT version FROM app_plugin_versions"), "1.1.0");

  // 4. Removing an app that keeps data waits for its name.
  for (const std::string& q : {std::string(), std::string("?confirm=ech")}) {
    auto a = curl("DELETE", "/" + id + q, {J});
    EXPECT_EQ(a.status, 409) << a.text;
    EXPECT_EQ(a.body.value("error", ""), "confirm_required");
    EXPECT_EQ(a.body.value("message", ""), "This app keeps data that removing it erases. Type its name to confirm.");
    EXPECT_EQ(a.body["counts"]["locks"], 1) << a.text;
    EXPECT_EQ(a.body.value("confirm", ""), "echo");
  }
  EXPECT_EQ(sql("SELECT count(*) FROM app_plugins"), "1");
  auto gone = curl("DELETE", "/" + id + "?confirm=%20echo%20", {J});
  EXPECT_EQ(gone.status, 204) << gone.text;
  EXPECT_EQ(sql("SELECT count(*) FROM app_plugins"), "0");
  EXPECT_EQ(sql("SELECT count(*) FROM file_associations WHERE handlers_json LIKE '%app:echo%'"), "0");
  EXPECT_FALSE(fs::exists(srv->data() / "app-plugins" / "echo"));
  EXPECT_EQ(curl("GET", "/" + id, {J}).status, 404);
}

TEST_F(AppAdminExe, WithAppsOffTheListSaysSoAndEveryOtherRouteAnswers503) {
  srv->Start({}, {"TAVMO_APP_PLUGINS_DISABLED=1"});
  const std::string J =
      cookieOf(srv->SignIn(sql("SELECT email FROM users WHERE role='admin' ORDER BY id LIMIT 1")));
  auto list = curl("GET", "/", {J});
  ASSERT_EQ(list.status, 200) << list.text;
  EXPECT_EQ(list.body["runtime"]["enabled"], false);
  EXPECT_EQ(list.body["runtime"]["disabled_reason"],
            "app plugins are disabled on this instance (TAVMO_APP_PLUGINS_DISABLED)");
  EXPECT_EQ(list.body["plugins"], json::array());
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/1"}, {"PATCH", "/1"}, {"POST", "/1/rollback"}, {"DELETE", "/1"}, {"POST", "/updates/check"}}) {
    auto a = curl(method, path, {J});
    EXPECT_EQ(a.status, 503) << method << " " << path << ": " << a.text;
    EXPECT_EQ(a.body.value("error", ""), "app_plugins_disabled");
    EXPECT_EQ(a.body.value("message", ""), "Apps are turned off on this server.");
  }
}

// openssl's answer to a shell command line, run in dir.
std::string signingShell(const fs::path& dir, const std::string& cmd) {
  return base::CommandOutput("cd '" + dir.string() + "' && " + cmd + " 2>&1");
}

TEST_F(AppAdminExe, SigningAuthoritiesAreDownloadedImportedAndRetired) {
  srv->Start();
  ASSERT_FALSE(HasFatalFailure());
  std::string J = cookieOf(srv->SignIn(sql("SELECT email FROM users WHERE role='admin' ORDER BY id LIMIT 1")));
  auto none = curl("GET", "/signing/ca.pem", {J});
  EXPECT_EQ(none.status, 503) << none.text;
  EXPECT_EQ(none.body.value("error", ""), "signing_unavailable");
  EXPECT_EQ(none.body.value("detail", ""), "signing needs TAVMO_SECRET_KEY");
  EXPECT_EQ(none.body.value("message", ""), "Signing is not available on this server: signing needs TAVMO_SECRET_KEY");
  srv.reset();

  srv = std::make_unique<testproc::FmServer>("app_signing");
  work = srv->root() / "work";
  fs::create_directories(work);
  srv->Start({}, {"TAVMO_SECRET_KEY=app signing test key of 32 bytes!!"});
  ASSERT_FALSE(HasFatalFailure());
  J = cookieOf(srv->SignIn(sql("SELECT email FROM users WHERE role='admin' ORDER BY id LIMIT 1")));
  const std::string url = "http://127.0.0.1:" + std::to_string(srv->port()) + kBase;

  // The live authority, made on first use, as a download.
  std::string head = signingShell(work, "curl -sS -D head.txt -o ca.pem -H '" + J + "' '" + url +
                                            "/signing/ca.pem' && cat head.txt");
  EXPECT_NE(head.find(" 200"), std::string::npos) << head;
  EXPECT_NE(head.find("Content-Type: application/x-pem-file"), std::string::npos) << head;
  EXPECT_NE(head.find("attachment; filename=\"tavmo-signing-ca.pem\""), std::string::npos) << head;
  EXPECT_NE(signingShell(work, "openssl x509 -in ca.pem -noout -subject").find("CN = tavmo signing CA"),
            std::string::npos);
  const std::string first = testproc::ReadText(work / "ca.pem");
  auto listed = curl("GET", "/signing/cas", {J});
  ASSERT_EQ(listed.status, 200) << listed.text;
  ASSERT_EQ(listed.body["authorities"].size(), 1u);
  EXPECT_EQ(listed.body["authorities"][0]["live"], true);
  EXPECT_EQ(listed.body["authorities"][0]["imported"], false);

  // Authorities of the administrator's own: a leaf, a CA without extended
  // usages (advised), and one limited to document signing.
  const std::string ec = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 30 ";
  signingShell(work, ec + "-subj /CN=leaf -addext basicConstraints=CA:FALSE -keyout leaf.key -out leaf.pem");
  signingShell(work, ec + "-subj '/CN=Our CA' -addext basicConstraints=critical,CA:TRUE "
                          "-addext keyUsage=critical,keyCertSign,cRLSign -keyout open.key -out open.pem");
  signingShell(work, ec + "-subj '/CN=Our signing CA' -addext basicConstraints=critical,CA:TRUE "
                          "-addext keyUsage=critical,keyCertSign -addext extendedKeyUsage=1.3.6.1.5.5.7.3.36 "
                          "-keyout doc.key -out doc.pem");
  const std::string leafPEM = testproc::ReadText(work / "leaf.pem");
  ASSERT_NE(leafPEM.find("BEGIN CERTIFICATE"), std::string::npos) << signingShell(work, "ls");
  auto half = curl("POST", "/signing/ca/import", {J}, json{{"cert_pem", leafPEM}});
  EXPECT_EQ(half.status, 400);
  EXPECT_EQ(half.body.value("error", ""), "ca_pair_required") << half.text;
  auto leaf = curl("POST", "/signing/ca/import", {J},
                   json{{"cert_pem", leafPEM}, {"key_pem", testproc::ReadText(work / "leaf.key")}});
  EXPECT_EQ(leaf.status, 400);
  EXPECT_EQ(leaf.body.value("error", ""), "ca_invalid");
  EXPECT_EQ(leaf.body.value("detail", ""),
            "this certificate is not a certificate authority (basicConstraints CA:TRUE is missing)");
  EXPECT_EQ(curl("POST", "/signing/ca/import", {J}, std::string("[1")).body.value("error", ""), "bad_json");

  std::string form = signingShell(work, "curl -sS -H '" + J + "' -F cert=@open.pem -F key=@open.key '" + url +
                                            "/signing/ca/import'");
  json opened = json::parse(form, nullptr, false);
  ASSERT_TRUE(opened.is_object()) << form;
  EXPECT_EQ(opened["imported"], true);
  EXPECT_EQ(opened["subject"], "Our CA");
  ASSERT_EQ(opened["warnings"].size(), 1u) << form;
  EXPECT_EQ(opened["warnings"][0]["code"], "ca_not_limited_to_document_signing");
  EXPECT_EQ(opened["authorities"].size(), 2u);
  auto doc = curl("POST", "/signing/ca/import", {J},
                  json{{"cert_pem", testproc::ReadText(work / "doc.pem")}, {"key_pem", testproc::ReadText(work / "doc.key")}});
  ASSERT_EQ(doc.status, 200) << doc.text;
  EXPECT_EQ(doc.body["warnings"], json::array());
  // Made in the same second, the imports may list in either order: the
  // live one is the last imported.
  int live = 0;
  for (const json& a : doc.body["authorities"]) {
    if (!a.value("live", false)) continue;
    ++live;
    EXPECT_EQ(a["subject"], "CN=Our signing CA") << a.dump();
    EXPECT_EQ(a["imported"], true);
  }
  EXPECT_EQ(live, 1) << doc.text;
  EXPECT_EQ(curl("GET", "/signing/ca.pem", {J}).text + "\n", testproc::ReadText(work / "doc.pem") + "\n")
      << "the imported authority is the live one";
  // No line of a private key in any answer or in the log.
  for (const char* key : {"leaf.key", "open.key", "doc.key"}) {
    std::string text = testproc::ReadText(work / key);
    std::string line = text.substr(text.find('\n') + 1, 40);
    EXPECT_EQ(srv->log().find(line), std::string::npos) << key;
    EXPECT_EQ(form.find(line), std::string::npos);
    EXPECT_EQ(doc.text.find(line), std::string::npos);
  }

  // Retired: the next download makes a fresh authority of the server's.
  auto rotated = curl("POST", "/signing/ca/rotate", {J});
  ASSERT_EQ(rotated.status, 200) << rotated.text;
  EXPECT_EQ(rotated.body["rotated"], true);
  auto after = curl("GET", "/signing/cas", {J});
  for (const json& a : after.body["authorities"]) EXPECT_EQ(a["live"], false) << a.dump();
  auto fresh = curl("GET", "/signing/ca.pem", {J});
  EXPECT_EQ(fresh.status, 200);
  EXPECT_NE(fresh.text + "\n", first);
  EXPECT_EQ(curl("GET", "/signing/cas", {J}).body["authorities"].size(), 4u);
}

}  // namespace
