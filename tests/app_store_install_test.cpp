// Installing apps from a store's install links in the real executable,
// against the project's test app store (scripts/store-peer-private.sh) and
// the test code host serving the app's repository
// (scripts/codehost-fake-private.sh): a link reviewed (what the store
// pinned, the permissions and file types, no audit row), refused to an API
// token, installed only with every permission, recorded and told to the
// store, refused once used; a review opened by another administrator; an
// upgrade through the store and a link that would go back; a tag moved
// after the store approved the commit, at review and at install; an app
// uploaded by hand that a link may not take over; a cancelled link; and a
// link that answers a user's store request.
//
// test-peer: store
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "base/time.h"
#include "lib/crypto/hash.h"
#include "support/admin_exe.h"
#include "support/cli_run.h"
#include "support/program.h"
#include "support/store_suite.h"
#include "support/token_rows.h"

namespace store_install_exe {

namespace fs = std::filesystem;
using namespace tavmo;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr char kEmail[] = "root@store-install.test";
constexpr char kToken[] = "tvk_store_install_token_0123456789ab";
constexpr char kIntent[] = "/api/admin/app-plugins/store-intent";
constexpr char kInstall[] = "/api/admin/app-plugins/store-intent/install";
constexpr char kCancel[] = "/api/admin/app-plugins/store-intent/cancel";

// A commit id of the repository: 40 lower-case hex digits from a word.
std::string commitOf(const std::string& word) { return crypto::Sha256Hex(word).substr(0, 40); }
// Every permission the app asks for: its own and those of its interface.
nlohmann::json grants() { return {"settings", "ui", "ui-viewer:.md"}; }
// A link's token id as stores hand them out: 16 lower-case hex digits.
std::string idOf(const std::string& word) { return crypto::Sha256Hex(word).substr(0, 16); }

class StoreInstallExe : public testproc::StoreSuite<testproc::AdminExe> {
 protected:
  StoreInstallExe() : StoreSuite("appstore_install", kEmail, {"TAVMO_PLUGIN_LOOPBACK_SOURCES=1"}) {}
  json publishedKeys() const override { return json::array({{{"id", "k1"}, {"use", "index"}, {"status", "active"}}}); }
  void SetUp() override {
    StoreSuite::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    host = work / "codehost";
    script = (fs::path(TAVMO_SOURCE_DIR) / "scripts/codehost-fake-private.sh").string();
    auto started = testcli::Run("/bin/sh", {"-c", script + " start '" + host.string() + "'"}, {"PATH=/usr/bin:/bin"},
                                "", 60s);
    if (fs::exists(host / "skip")) GTEST_SKIP() << testproc::ReadText(host / "skip");
    ASSERT_EQ(started.code, 0) << started.err;
    hostPort = testprog::Trimmed(testproc::ReadText(host / "port"));
    ASSERT_FALSE(hostPort.empty());
    // The echo guest says which version it is: one build per version.
    for (const auto& [version, file] : std::vector<std::pair<std::string, std::string>>{
             {"1.0.0", "echo.wasm"}, {"1.1.0", "echo_v11.wasm"}, {"1.2.0", "echo_v12.wasm"}}) {
      wasms[version] = testproc::ReadText(fs::path(TAVMO_GUESTS_DIR) / file);
      ASSERT_FALSE(wasms[version].empty()) << file;
    }
    wasm = wasms["1.0.0"];
    makeUI();
  }
  void TearDown() override {
    // The code host first: its pid file lives in the fixture's folder.
    if (!script.empty()) {
      (void)testcli::Run("/bin/sh", {"-c", script + " stop '" + host.string() + "'"}, {"PATH=/usr/bin:/bin"}, "", 60s);
    }
    StoreSuite::TearDown();
  }

  std::vector<std::string> env() const {
    const std::string base = "http://127.0.0.1:" + hostPort;
    return {"SSL_CERT_FILE=" + peer_->bundle(), "TAVMO_APP_GITHUB_RAW_BASE=" + base,
            "TAVMO_APP_GITHUB_API_BASE=" + base};
  }
  // The server on its public address, trusting the store.
  void StartServer() {
    StartWithPublicURL(env());
    if (HasFatalFailure()) return;
    trustStore();
  }

  // The interface bundle: one page.
  void makeUI() {
    fs::path dir = work / "ui";
    fs::create_directories(dir);
    std::ofstream(dir / "index.html") << "<!doctype html><title>echo</title><p>echo</p>\n";
    auto z = testcli::Run("/bin/sh", {"-c", "cd '" + dir.string() + "' && zip -q -X -r ../ui.zip ."},
                          {"PATH=/usr/bin:/bin"}, "", 60s);
    ASSERT_EQ(z.code, 0) << z.err;
    ui = testproc::ReadText(work / "ui.zip");
  }
  // The app's manifest at a version: a module asking for settings and a
  // viewer of .md files in its interface.
  std::string manifest(const std::string& version, const std::string& label = "Echo") const {
    return json{{"manifest_version", 1},
                {"name", "echo"},
                {"version", version},
                {"label", {{"en", label}}},
                {"permissions", {"settings"}},
                {"wasm", {{"url", "plugin.wasm"}, {"sha256", crypto::Sha256Hex(moduleOf(version))}}},
                {"ui", {{"bundle", {{"url", "ui.zip"}, {"sha256", crypto::Sha256Hex(ui)}}}}},
                {"views", json::array({{{"id", "v"},
                                        {"label", {{"en", "Markdown"}}},
                                        {"placement", "viewer"},
                                        {"ui", "index.html"},
                                        {"applies", {{"ext", {"md"}}}}}})}}
        .dump();
  }
  // The guest build of a version (1.0.0's for versions it has none of).
  const std::string& moduleOf(const std::string& version) const {
    auto it = wasms.find(version);
    return it == wasms.end() ? wasm : it->second;
  }
  // acme/echo's files in one folder of the code host (a tag or a commit).
  void publish(const std::string& ref, const std::string& manifest_text, const std::string& module) const {
    const fs::path at = host / "repos" / "acme" / "echo" / ref;
    fs::create_directories(at);
    std::ofstream(at / "tavmo-app.json", std::ios::trunc) << manifest_text;
    std::ofstream(at / "plugin.wasm", std::ios::binary | std::ios::trunc) << module;
    std::ofstream(at / "ui.zip", std::ios::binary | std::ios::trunc) << ui;
  }
  // A release: the tag and the commit it points at serve the same files.
  void release(const std::string& version) const {
    publish("v" + version, manifest(version), moduleOf(version));
    publish(commitOf(version), manifest(version), moduleOf(version));
  }
  // The store's signed link for a release of acme/echo; answers its token.
  std::string link(const std::string& token, const std::string& token_id, const std::string& version,
                   const json& changes = json::object()) const {
    json payload = {{"store", O},
                    {"token_id", token_id},
                    {"app", "echo"},
                    {"kind", "app"},
                    {"version", version},
                    {"repo", "acme/echo"},
                    {"ref", "v" + version},
                    {"commit", commitOf(version)},
                    {"manifest_sha256", crypto::Sha256Hex(manifest(version))},
                    {"wasm_sha256", crypto::Sha256Hex(moduleOf(version))},
                    {"ui_sha256", crypto::Sha256Hex(ui)},
                    {"permissions", {"settings"}},
                    {"tavmo_range", ""},
                    {"expires_at", base::FormatRFC3339(base::Now() + 1h)},
                    {"tavmo_origin", publicURL()}};
    payload.update(changes);
    EXPECT_TRUE(peer_->Intent({{"token", token}, {"payload", payload}, {"key_id", "k1"}}).is_object());
    return token;
  }
  reply review(const std::string& token, const std::string& session = "") {
    return callAs(session, kIntent, {{"store", O}, {"token", token}});
  }
  reply install(const std::string& handle, const json& permissions, const json& associations = nullptr,
                const std::string& session = "") {
    json body = {{"handle", handle}, {"permissions", permissions}};
    if (!associations.is_null()) body["associations"] = associations;
    return callAs(session, kInstall, body);
  }
  // A POST as the session (none: the first administrator), waiting long
  // enough for an install: the module is compiled before it answers.
  reply callAs(const std::string& session, const std::string& path, const json& body) {
    const std::string port = std::to_string(proc->port());
    auto a = testproc::SendAsWithin(180, proc->port(), "127.0.0.1:" + port, "POST", path,
                                    (session.empty() ? jar : session) + "Content-Type: application/json\r\n",
                                    body.dump());
    return {a.status, json::parse(a.body, nullptr, false), a.body};
  }
  // The completions the store was told, in order: token and result.
  std::vector<std::pair<std::string, std::string>> completions() const {
    std::vector<std::pair<std::string, std::string>> out;
    json all = peer_->Control("GET", "/_peer/completions");
    if (!all.is_array()) return out;
    for (const json& c : all) {
      json body = json::parse(c.value("body", ""), nullptr, false);
      out.emplace_back(c.value("token", ""), body.is_object() ? body.value("result", "") : "");
    }
    return out;
  }
  std::string stateOf(const std::string& key) {
    return sql("SELECT state_value FROM app_store_state WHERE state_key = '" + key + "'");
  }
  // A second administrator's session cookie.
  std::string secondAdmin() {
    reply made = call("POST", "/api/admin/users",
                      {{"email", "bea@store-install.test"}, {"password", "second-admin-password-42"}, {"role", "admin"}});
    EXPECT_EQ(made.status, 200) << made.text;
    auto in = testproc::SendJSON(proc->port(), "POST", "/api/auth/login", "",
                                 {{"email", "bea@store-install.test"}, {"password", "second-admin-password-42"}});
    EXPECT_EQ(in.status, 200) << in.body;
    return "Cookie: tavmo_session=" + json::parse(in.body, nullptr, false).value("token", "") + "\r\n";
  }

  std::string script, hostPort, wasm, ui;
  std::map<std::string, std::string> wasms;
  fs::path host;
};

TEST_F(StoreInstallExe, ReviewInstallAndTheLinksLife) {
  StartServer();
  ASSERT_FALSE(HasFatalFailure());
  release("1.1.0");
  const std::string A = link("tok-a-00000000", idOf("tid-a"), "1.1.0");
  const std::string audits = "SELECT count(*) FROM audit_log";
  const std::string auditsBefore = sql(audits);

  // 1. The review: what the store pinned, the permissions, the file types.
  reply r = review(A);
  ASSERT_EQ(r.status, 200) << r.text;
  const std::string handle = r.body.value("handle", "");
  EXPECT_EQ(handle.size(), 32u) << r.text;
  EXPECT_EQ(r.body["store"], O);
  EXPECT_EQ(r.body["store_trust"], "admin");
  const json& in = r.body["intent"];
  EXPECT_EQ(in["app"], "echo");
  EXPECT_EQ(in["kind"], "app");
  EXPECT_EQ(in["version"], "1.1.0");
  EXPECT_EQ(in["repo"], "acme/echo");
  EXPECT_EQ(in["ref"], "v1.1.0");
  EXPECT_EQ(in["commit"], commitOf("1.1.0"));
  EXPECT_EQ(in["token_id"], idOf("tid-a"));
  EXPECT_TRUE(in["expires_at"].get<std::string>().ends_with("Z")) << in;
  ASSERT_TRUE(r.body["review"]["permissions"].is_array()) << r.text;
  EXPECT_EQ(r.body["review"]["permissions"][0]["id"], "settings") << r.text;
  ASSERT_TRUE(r.body["review"]["file_types"].is_array()) << r.text;
  EXPECT_EQ(r.body["review"]["file_types"][0]["ext"], "md") << r.text;
  EXPECT_FALSE(r.body.contains("upgrade_of"));
  EXPECT_FALSE(r.body.contains("request_id"));
  EXPECT_EQ(sql(audits), auditsBefore) << "a review writes no audit row";
  EXPECT_EQ(sql("SELECT count(*) FROM app_plugins"), "0");

  // An API token may not, even an administrator's.
  sql(testproc::AdminTokenRow(kEmail, kToken));
  auto t = testproc::SendJSON(proc->port(), "POST", kIntent, std::string("Authorization: Bearer ") + kToken + "\r\n",
                              {{"store", O}, {"token", A}});
  EXPECT_EQ(t.status, 403) << t.body;
  json tb = json::parse(t.body, nullptr, false);
  EXPECT_EQ(tb["error"], "session_required");
  EXPECT_EQ(tb["detail"], "installing an app from a store");

  // 3. A permission left out: the registry refuses, nothing is installed,
  //    and the same review installs afterwards.
  reply partial = install(handle, json::array());
  EXPECT_EQ(partial.status, 400) << partial.text;
  EXPECT_EQ(partial.body["error"], "permissions_incomplete") << partial.text;
  EXPECT_EQ(sql("SELECT count(*) FROM app_plugins"), "0");
  EXPECT_TRUE(completions().empty());

  // 2. Installed with every permission and its viewer first for .md.
  const std::string user = sql("SELECT id FROM users WHERE email='" + std::string(kEmail) + "'");
  reply done = install(handle, grants(),
                       json::array({{{"capability", "open"}, {"ext", "md"}, {"handler", "app:echo/v"}, {"place", "first"}}}));
  ASSERT_EQ(done.status, 201) << done.text << proc->Log();
  EXPECT_EQ(done.body["plugin"]["name"], "echo");
  EXPECT_EQ(done.body["plugin"]["version"], "1.1.0");
  EXPECT_EQ(done.body["plugin"]["source"], "github");
  EXPECT_TRUE(done.body["association_errors"].is_null()) << done.text;
  EXPECT_FALSE(done.body.contains("request"));
  EXPECT_TRUE(sql("SELECT handlers_json FROM file_associations WHERE capability='open' AND ext='md'")
                  .starts_with("[\"app:echo/v\""));
  json source = json::parse(stateOf("source:echo"), nullptr, false);
  EXPECT_EQ(source["store"], O) << source;
  EXPECT_EQ(source["repo"], "acme/echo");
  json used = json::parse(stateOf("intent:" + O + "/" + idOf("tid-a")), nullptr, false);
  EXPECT_EQ(used["result"], "installed") << used;
  EXPECT_EQ(completions(), (std::vector<std::pair<std::string, std::string>>{{A, "installed"}}));
  json row = json::parse(sql("SELECT metadata_json FROM audit_log WHERE action='app_store.install'"), nullptr, false);
  EXPECT_EQ(row["token_id"], idOf("tid-a")) << row;
  EXPECT_EQ(sql("SELECT user_id FROM audit_log WHERE action='app_store.install'"), user);

  // The completed review is gone; the link is used.
  reply again = install(handle, grants());
  EXPECT_EQ(again.status, 404) << again.text;
  EXPECT_EQ(again.body["error"], "intent_session_unknown");
  // The store no longer serves a completed link; one that serves it again
  // is refused here all the same.
  reply gone = review(A);
  EXPECT_EQ(gone.status, 410) << gone.text;
  EXPECT_EQ(gone.body["error"], "intent_gone");
  reply reread = review(link("tok-a-00000000", idOf("tid-a"), "1.1.0"));
  EXPECT_EQ(reread.status, 409) << reread.text;
  EXPECT_EQ(reread.body["error"], "intent_used");
  EXPECT_EQ(reread.body["message"], "This install link was already used on this tavmo.");
  EXPECT_NE(reread.body["detail"]["reason"].get<std::string>().find("installed"), std::string::npos) << reread.text;

  // An upgrade, opened by another administrator: not the first one's.
  release("1.2.0");
  const std::string bea = secondAdmin();
  const std::string B = link("tok-b-00000000", idOf("tid-b"), "1.2.0");
  reply theirs = review(B, bea);
  ASSERT_EQ(theirs.status, 200) << theirs.text;
  EXPECT_EQ(theirs.body["upgrade_of"]["version"], "1.1.0") << theirs.text;
  EXPECT_EQ(theirs.body["upgrade_of"]["store"], O);
  EXPECT_EQ(theirs.body["upgrade_of"]["repo"], "acme/echo");
  EXPECT_FALSE(theirs.body["review"].contains("file_types")) << "1.1.0 handles .md already";
  reply notMine = install(theirs.body["handle"], grants());
  EXPECT_EQ(notMine.status, 404) << notMine.text;
  EXPECT_EQ(notMine.body["error"], "intent_session_unknown");
  reply up = install(theirs.body["handle"], grants(), nullptr, bea);
  ASSERT_EQ(up.status, 201) << up.text;
  EXPECT_EQ(up.body["plugin"]["version"], "1.2.0");
  EXPECT_EQ(sql("SELECT version FROM app_plugins WHERE name='echo'"), "1.2.0");

  // A link for the version in place, or an older one, never goes back.
  for (const std::string& v : {std::string("1.2.0"), std::string("1.1.0")}) {
    reply back = review(link("tok-back--00000000" + v, idOf("tid-back-" + v), v));
    EXPECT_EQ(back.status, 409) << back.text;
    EXPECT_EQ(back.body["error"], "intent_version_rollback") << v;
    EXPECT_EQ(back.body["detail"]["installed"], "1.2.0");
    EXPECT_EQ(back.body["detail"]["link"], v);
  }

  // Removed, the app forgets the store it came from: a link installs it
  // afresh, at any version.
  const std::string id = sql("SELECT id FROM app_plugins WHERE name='echo'");
  reply removed = call("DELETE", "/api/admin/app-plugins/" + id + "?confirm=echo");
  EXPECT_EQ(removed.status, 204) << removed.text;
  EXPECT_EQ(stateOf("source:echo"), "");
  reply fresh = review(link("tok-fresh-00000000", idOf("tid-fresh"), "1.1.0"));
  EXPECT_EQ(fresh.status, 200) << fresh.text;
  EXPECT_FALSE(fresh.body.contains("upgrade_of")) << fresh.text;
}

TEST_F(StoreInstallExe, AMovedTagAndACancelledLink) {
  StartServer();
  ASSERT_FALSE(HasFatalFailure());
  // 4. The tag now serves another commit's manifest: refused at review.
  release("2.0.0");
  publish("v2.0.0", manifest("2.0.0", "Echo, moved"), wasm);
  reply moved = review(link("tok-m-00000000", idOf("tid-m"), "2.0.0"));
  EXPECT_EQ(moved.status, 409) << moved.text;
  EXPECT_EQ(moved.body["error"], "intent_pin_mismatch");
  EXPECT_EQ(moved.body["detail"]["kind"], "app");
  EXPECT_EQ(moved.body["detail"]["mismatches"][0]["field"], "commit") << moved.text;
  EXPECT_EQ(moved.body["detail"]["mismatches"][0]["link"], "v2.0.0@" + commitOf("2.0.0"));
  EXPECT_EQ(moved.body["message"],
            "The release's tag no longer serves what the commit the store approved serves: the repository moved it "
            "(commit). Nothing was installed.");

  // Moved after the review: refused at install, the review stays open and
  // can be cancelled.
  release("2.1.0");
  const std::string C = link("tok-c-00000000", idOf("tid-c"), "2.1.0");
  reply open = review(C);
  ASSERT_EQ(open.status, 200) << open.text;
  publish("v2.1.0", manifest("2.1.0", "Echo, moved"), wasm);
  reply late = install(open.body["handle"], grants());
  EXPECT_EQ(late.status, 409) << late.text;
  EXPECT_EQ(late.body["detail"]["mismatches"][0]["field"], "commit") << late.text;
  EXPECT_EQ(sql("SELECT count(*) FROM app_plugins"), "0");

  // 5. Cancelled: 204, the link used as cancelled, the store told.
  reply cancelled = callAs("", kCancel, {{"handle", open.body["handle"]}});
  EXPECT_EQ(cancelled.status, 204) << cancelled.text;
  EXPECT_EQ(review(C).status, 410);
  reply reread = review(link("tok-c-00000000", idOf("tid-c"), "2.1.0"));
  EXPECT_EQ(reread.status, 409) << reread.text;
  EXPECT_EQ(reread.body["error"], "intent_used");
  EXPECT_NE(reread.body["detail"]["reason"].get<std::string>().find("cancelled"), std::string::npos) << reread.text;
  EXPECT_EQ(completions(), (std::vector<std::pair<std::string, std::string>>{{C, "cancelled"}}));
  EXPECT_EQ(sql("SELECT count(*) FROM audit_log WHERE action='app_store.cancel'"), "1");
  reply twice = call("POST", kCancel, {{"handle", open.body["handle"]}});
  EXPECT_EQ(twice.status, 404) << twice.text;

  // The same app uploaded by hand: a link does not take it over.
  const fs::path m = work / "echo.json";
  std::ofstream(m) << manifest("1.0.0");
  std::ofstream(work / "echo.wasm", std::ios::binary) << wasm;
  std::string cmd = "curl -sS -X POST -H '" + jar.substr(0, jar.find("\r\n")) + "' -F 'manifest=@" + m.string() +
                    "' -F 'wasm=@" + (work / "echo.wasm").string() + "' -F 'ui=@" + (work / "ui.zip").string() +
                    "' -F 'grant={\"permissions\":[\"settings\",\"ui\",\"ui-viewer:.md\"]}' -w '\\n%{http_code}' '" + publicURL() + "/api/admin/app-plugins/'";
  auto up = testcli::Run("/bin/sh", {"-c", cmd}, {"PATH=/usr/bin:/bin"}, "", 120s);
  ASSERT_TRUE(up.out.ends_with("201")) << up.out << up.err;
  release("3.0.0");
  reply taken = review(link("tok-u-00000000", idOf("tid-u"), "3.0.0"));
  EXPECT_EQ(taken.status, 409) << taken.text;
  EXPECT_EQ(taken.body["error"], "store_source_changed");
  EXPECT_NE(taken.body["detail"]["reason"].get<std::string>().find("an upload or an address"), std::string::npos)
      << taken.text;
  EXPECT_NE(taken.body["message"].get<std::string>().find("an upload or an address, without a store"),
            std::string::npos)
      << taken.text;
  EXPECT_EQ(taken.body["detail"]["installed"]["version"], "1.0.0");
  EXPECT_EQ(sql("SELECT version FROM app_plugins WHERE name='echo'"), "1.0.0");
}

TEST_F(StoreInstallExe, ALinkThatAnswersAUsersRequest) {
  // The request is made on the stopped server's data folder, as a user's
  // store request is; the store's link for it is tied to it.
  StartServer();
  ASSERT_FALSE(HasFatalFailure());
  const std::string user = sql("SELECT id FROM users WHERE email='" + std::string(kEmail) + "'");
  proc.reset();
  std::vector<std::string> e = env();
  e.push_back("PATH=/usr/bin:/bin");
  auto made = testcli::Run(REQTOOL,
                           {"create-store", (work / "data").string(),
                            json({{"store", O},
                                  {"app", "echo"},
                                  {"kind", "app"},
                                  {"version", "1.1.0"},
                                  {"label", {{"en", "Echo"}}},
                                  {"repo", "acme/echo"},
                                  {"manifest_sha256", crypto::Sha256Hex(manifest("1.1.0"))},
                                  {"reason", "for the team"}})
                                .dump(),
                            "--user", user},
                           e, "", 180s);
  ASSERT_EQ(made.code, 0) << made.out << made.err;
  const int64_t request = json::parse(made.out)["request"]["id"].get<int64_t>();
  StartWithPublicURL(env());
  ASSERT_FALSE(HasFatalFailure());
  release("1.1.0");
  const std::string R = link("tok-r-00000000", idOf("tid-r"), "1.1.0");
  sql("INSERT INTO app_store_state (state_key, state_value) VALUES ('reqlink:" + O + "/" + idOf("tid-r") + "', '" +
      json({{"request_id", request}, {"expires", base::FormatRFC3339(base::Now() + 1h)}}).dump() + "')");

  reply r = review(R);
  ASSERT_EQ(r.status, 200) << r.text;
  EXPECT_EQ(r.body["request_id"], request);
  reply done = install(r.body["handle"], grants());
  ASSERT_EQ(done.status, 201) << done.text;
  EXPECT_EQ(done.body["request"]["id"], request) << done.text;
  EXPECT_EQ(done.body["request"]["status"], "approved");
  EXPECT_EQ(sql("SELECT status FROM plugin_requests WHERE id=" + std::to_string(request)), "approved");
}

}  // namespace store_install_exe
