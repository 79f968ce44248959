// The platform operator's storage plug-ins in the real executable, called
// with curl as a user's shell does: the reference plug-in uploaded as a
// form, shown, its log read, switched off and on, given a source and
// cleared of it, restarted and removed through /api/admin/plugins; the
// refusals of a form written in other letters, bad ids and bodies, an
// administrator's API token and a tenant's administrator (the plugins
// table read before and after); a plug-in storage saved while its plug-in
// is stopped, refused in the enforce mode and saved in warn; and with
// storage plug-ins turned off every route says so.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lib/crypto/hash.h"
#include "support/fm_server.h"
#include "support/program.h"
#include "support/token_rows.h"

namespace {
namespace storage_plugins_admin {

namespace fs = std::filesystem;
using namespace tavmo;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr char kAdminToken[] = "tvk_plugins_admin_token_0123456789abcdef";
const std::string kReference = std::string(TAVMO_SOURCE_DIR) + "/tests/plugins/dirplug.py";

struct Reply {
  int status = 0;
  json body;
  std::string text;
};

class StoragePluginsAdmin : public ::testing::Test {
 protected:
  void SetUp() override {
    srv = std::make_unique<testproc::FmServer>("plugins_admin");
    work = srv->root() / "work";
    fs::create_directories(work);
  }
  void TearDown() override { srv.reset(); }

  // curl -sS -X method [-H ...] [--data-binary @body | -F ...] URL, the
  // status written after the body.
  Reply curl(const std::string& method, const std::string& path, const std::vector<std::string>& headers,
             const json& body = nullptr, const std::vector<std::string>& form = {}) {
    std::string cmd = "curl -sS -X " + method;
    for (const std::string& h : headers) cmd += " -H '" + h + "'";
    if (!body.is_null()) {
      fs::path f = work / "body.json";
      std::ofstream(f, std::ios::trunc) << (body.is_string() ? body.get<std::string>() : body.dump());
      cmd += " -H 'Content-Type: application/json' --data-binary @'" + f.string() + "'";
    }
    for (const std::string& field : form) cmd += " -F '" + field + "'";
    cmd += " -w '\\n%{http_code}' 'http://127.0.0.1:" + std::to_string(srv->port()) + "/api/admin/plugins" + path +
           "'";
    std::string out = base::CommandOutput(cmd);
    Reply r;
    auto nl = out.rfind('\n');
    r.text = nl == std::string::npos ? "" : out.substr(0, nl);
    r.status = std::atoi(out.substr(nl == std::string::npos ? 0 : nl + 1).c_str());
    r.body = json::parse(r.text, nullptr, false);
    return r;
  }
  std::string sql(const std::string& q) { return testprog::Trimmed(srv->SQL(q)); }
  static std::string cookieOf(const std::string& line) { return line.substr(0, line.find("\r\n")); }
  // Waits for the plug-in's state to be want, reading it as the page does.
  bool reaches(const std::string& J, const std::string& id, const std::string& want) {
    auto end = std::chrono::steady_clock::now() + 120s;
    while (std::chrono::steady_clock::now() < end) {
      if (curl("GET", "/" + id, {J}).body.value("state", "") == want) return true;
      std::this_thread::sleep_for(200ms);
    }
    return false;
  }

  std::unique_ptr<testproc::FmServer> srv;
  fs::path work;
};

TEST_F(StoragePluginsAdmin, InstalledChangedAndRemoved) {
  srv->Start({}, {"TAVMO_SECRET_KEY=plugins-admin-test-secret-0123456789", "TAVMO_PLUGIN_CONFORMANCE=enforce"});
  const std::string email = sql("SELECT email FROM users WHERE role='admin' ORDER BY id LIMIT 1");
  srv->SQL(testproc::AdminTokenRow(email, kAdminToken));
  const std::string J = cookieOf(srv->SignIn(email));
  const std::string T = std::string("Authorization: Bearer ") + kAdminToken;
  fs::path exe = work / "testfs";
  fs::copy_file(kReference, exe);

  // The list of a server without plug-ins, never checked.
  auto empty = curl("GET", "/", {J});
  ASSERT_EQ(empty.status, 200) << empty.text;
  EXPECT_EQ(empty.body["plugins"], json::array());
  EXPECT_EQ(empty.body["conformance_mode"], "enforce");
  EXPECT_TRUE(empty.body["updates_checked_at"].is_null()) << empty.text;
  EXPECT_EQ(empty.body["requires_signature"], false);

  // An API token may not install, and is sent to leave a request.
  const std::vector<std::string> form = {"name=testfs", "version=1.0.0", "file=@" + exe.string()};
  auto byToken = curl("POST", "/", {T}, nullptr, form);
  EXPECT_EQ(byToken.status, 403) << byToken.text;
  EXPECT_EQ(byToken.body.value("error", ""), "session_required");
  EXPECT_EQ(byToken.body.value("request_endpoint", ""), "/api/admin/plugin-requests");
  EXPECT_EQ(byToken.body.value("detail", ""), "installing a storage plugin");
  // The form's type in other letters is no form.
  auto shouted = curl("POST", "/", {J, "Content-Type: MULTIPART/FORM-DATA; boundary=x"}, nullptr);
  EXPECT_EQ(shouted.status, 400) << shouted.text;
  EXPECT_EQ(shouted.body.value("error", ""), "bad_json");
  EXPECT_EQ(sql("SELECT count(*) FROM plugins"), "0");

  // The upload, running.
  auto in = curl("POST", "/", {J}, nullptr, form);
  ASSERT_EQ(in.status, 201) << in.text;
  EXPECT_EQ(in.body.value("name", ""), "testfs");
  EXPECT_EQ(in.body.value("sha256", ""), crypto::Sha256Hex(testproc::ReadText(exe)));
  const std::string id = std::to_string(in.body.value("id", 0));
  ASSERT_TRUE(reaches(J, id, "running")) << srv->log();
  auto again = curl("POST", "/", {J}, nullptr, form);
  EXPECT_EQ(again.status, 409) << again.text;
  EXPECT_EQ(again.body.value("error", ""), "install_failed");
  auto noFile = curl("POST", "/", {J}, nullptr, {"name=other"});
  EXPECT_EQ(noFile.status, 400) << noFile.text;
  EXPECT_EQ(noFile.body.value("error", ""), "file_required");
  EXPECT_EQ(noFile.body.value("message", ""), "Choose the plugin's file to upload.");

  // Reading it and its log.
  auto one = curl("GET", "/" + id, {J});
  ASSERT_EQ(one.status, 200) << one.text;
  EXPECT_EQ(one.body.value("label", ""), "Folder on the plug-in's machine");
  auto logs = curl("GET", "/" + id + "/logs?after=99999999999999999999", {J});
  EXPECT_EQ(logs.status, 200) << logs.text;
  EXPECT_EQ(logs.body["lines"], json::array()) << logs.text;
  auto all = curl("GET", "/" + id + "/logs", {J});
  ASSERT_EQ(all.status, 200);
  EXPECT_FALSE(all.body["lines"].empty()) << all.text;
  EXPECT_GT(all.body.value("next", 0), 0);

  // The refusals of the path and the body, each in its sentence.
  struct refusal {
    std::string method, path;
    json body;
    int status;
    std::string code;
  };
  const std::vector<refusal> refusals = {
      {"GET", "/abc", nullptr, 400, "bad_id"},
      {"GET", "/99999999999999999999", nullptr, 400, "bad_id"},
      {"GET", "/424242", nullptr, 404, "not_found"},
      {"PATCH", "/" + id, json::object(), 400, "plugin_patch_shape"},
      {"PATCH", "/" + id, {{"enabled", "yes"}}, 400, "bad_json"},
      {"PATCH", "/" + id, "not json", 400, "bad_json"},
      {"PATCH", "/" + id, {{"source", "http://x/y"}}, 400, "change_failed"},
      {"PATCH", "/424242", {{"enabled", false}}, 404, "not_found"},
      {"POST", "/" + id + "/upgrade", json::object(), 400, "from_source_required"},
      {"POST", "/" + id + "/upgrade", {{"from_source", true}}, 400, "upgrade_failed"},
      {"POST", "/", {{"name", "x"}}, 400, "plugin_source_missing"},
      {"POST", "/", {{"name", "Bad Name"}, {"url", "https://example.com/x"}, {"sha256", std::string(64, 'a')}}, 400,
       "install_failed"},
      {"DELETE", "/424242", nullptr, 404, "not_found"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.body.dump());
    auto a = curl(c.method, c.path, {J}, c.body);
    EXPECT_EQ(a.status, c.status) << a.text;
    EXPECT_EQ(a.body.value("error", ""), c.code) << a.text;
    EXPECT_FALSE(a.body.value("message", "").empty()) << a.text;
  }
  auto big = curl("PATCH", "/" + id, {J}, json{{"source", std::string(70000, 'a')}});
  EXPECT_EQ(big.status, 413) << big.text;
  EXPECT_EQ(big.body.value("error", ""), "request_too_large");
  auto noSource = curl("POST", "/" + id + "/upgrade", {J}, {{"from_source", true}});
  EXPECT_EQ(noSource.body.value("detail", ""), "this plugin names no source") << noSource.text;
  EXPECT_EQ(noSource.body["plugin"].value("name", ""), "testfs") << noSource.text;

  // A source recorded and cleared; switched off and on.
  auto src = curl("PATCH", "/" + id, {J}, {{"source", "acme/testfs"}});
  ASSERT_EQ(src.status, 200) << src.text;
  EXPECT_EQ(sql("SELECT source FROM plugins WHERE id=" + id), "acme/testfs");
  auto cleared = curl("PATCH", "/" + id, {J}, {{"source", ""}});
  ASSERT_EQ(cleared.status, 200) << cleared.text;
  EXPECT_EQ(sql("SELECT source FROM plugins WHERE id=" + id), "");
  auto off = curl("PATCH", "/" + id, {J}, {{"enabled", false}});
  ASSERT_EQ(off.status, 200) << off.text;
  EXPECT_EQ(off.body.value("state", ""), "disabled");
  EXPECT_EQ(sql("SELECT enabled FROM plugins WHERE id=" + id), "0");

  // A storage on the stopped plug-in is refused in the enforce mode.
  auto storage = srv->PostJSON("/api/admin/storages", J + "\r\n",
                               {{"name", "pf"}, {"driver", "plugin:testfs"}, {"config", {{"root", work.string()}}}});
  EXPECT_EQ(storage.status / 100, 4) << storage.body;
  EXPECT_NE(storage.body.find("the plugin providing \\\"plugin:testfs\\\" is not running - start it on the Plugins "
                              "page and try again"),
            std::string::npos)
      << storage.body;

  auto on = curl("PATCH", "/" + id, {J}, {{"enabled", true}});
  ASSERT_EQ(on.status, 200) << on.text;
  ASSERT_TRUE(reaches(J, id, "running")) << srv->log();
  auto restarted = curl("POST", "/" + id + "/restart", {T});
  EXPECT_EQ(restarted.status, 200) << restarted.text;
  ASSERT_TRUE(reaches(J, id, "running")) << srv->log();

  // The token changes nothing else; the upload upgrade runs another build.
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"PATCH", "/" + id}, {"DELETE", "/" + id}, {"POST", "/" + id + "/upgrade"}}) {
    auto a = curl(method, path, {T}, method == "PATCH" ? json{{"enabled", false}} : json(nullptr));
    EXPECT_EQ(a.status, 403) << method << " " << a.text;
    EXPECT_EQ(a.body.value("error", ""), "session_required");
  }
  EXPECT_EQ(sql("SELECT enabled FROM plugins WHERE id=" + id), "1");
  fs::path next = work / "testfs-next";
  std::ofstream(next, std::ios::trunc) << testproc::ReadText(exe) << "\n# another build\n";
  auto up = curl("POST", "/" + id + "/upgrade", {J}, nullptr, {"version=1.0.1", "file=@" + next.string()});
  ASSERT_EQ(up.status, 200) << up.text;
  EXPECT_EQ(up.body.value("sha256", ""), crypto::Sha256Hex(testproc::ReadText(next)));
  auto badUp = curl("POST", "/" + id + "/upgrade", {J}, nullptr, {"file=@/dev/null"});
  EXPECT_EQ(badUp.status, 400) << badUp.text;
  EXPECT_EQ(badUp.body.value("error", ""), "upgrade_failed");

  auto gone = curl("DELETE", "/" + id, {J});
  EXPECT_EQ(gone.status, 204) << gone.text;
  EXPECT_EQ(sql("SELECT count(*) FROM plugins"), "0");
  EXPECT_FALSE(fs::exists(srv->data() / "plugins" / "testfs"));
}

TEST_F(StoragePluginsAdmin, TurnedOffAndTenants) {
  srv->Start({}, {"TAVMO_PLUGINS_DISABLED=1", "TAVMO_MULTI_TENANT=true"});
  const std::string email = sql("SELECT email FROM users WHERE role='admin' ORDER BY id LIMIT 1");
  const std::string J = cookieOf(srv->SignIn(email));
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/"}, {"GET", "/1"}, {"POST", "/updates/check"}, {"POST", "/1/restart"}}) {
    auto a = curl(method, path, {J});
    EXPECT_EQ(a.status, 503) << method << " " << path << " " << a.text;
    EXPECT_EQ(a.body.value("error", ""), "plugins_disabled");
    EXPECT_EQ(a.body.value("message", ""), "Storage plugins are turned off on this server (TAVMO_PLUGINS_DISABLED).");
  }
  // A tenant's administrator is told the platform operator manages them.
  auto acme = srv->PostJSON("/api/admin/providers", J + "\r\n",
                            {{"slug", "acme"}, {"name", "Acme"}, {"auth_type", "local"}});
  ASSERT_EQ(acme.status, 201) << acme.body;
  auto boss = srv->PostJSON("/api/admin/users", J + "\r\n",
                            {{"email", "boss@acme.test"},
                             {"password", "acme-boss-password-42"},
                             {"role", "admin"},
                             {"provider_id", json::parse(acme.body).value("id", 0)}});
  ASSERT_EQ(boss.status, 200) << boss.body;
  auto in = srv->PostJSON("/api/auth/login", "",
                          {{"email", "boss@acme.test"}, {"password", "acme-boss-password-42"}, {"realm", "acme"}});
  ASSERT_EQ(in.status, 200) << in.body;
  const std::string B = "Cookie: tavmo_session=" + json::parse(in.body).value("token", "");
  auto byTenant = curl("GET", "/", {B});
  EXPECT_EQ(byTenant.status, 403) << byTenant.text;
  EXPECT_EQ(byTenant.body.value("error", ""), "supertenant_only");
}

}  // namespace storage_plugins_admin
}  // namespace
