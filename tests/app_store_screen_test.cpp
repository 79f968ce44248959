// The store screen in the real executable against the project's test app
// store (scripts/store-peer-private.sh): the operator chooses who sees it,
// a person browses the catalogue with its install states, icons and
// permission labels and asks for apps, API tokens that are no person's are
// kept out, and the operator connects this instance to the store with a
// one-time code and disconnects it.
//
// test-peer: store
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/platform.h"
#include "base/strings.h"
#include "base/time.h"
#include "lib/crypto/hash.h"
#include "support/admin_exe.h"
#include "support/store_suite.h"

namespace tavmo {
namespace {

using nlohmann::json;

constexpr char kScreenOperator[] = "root@screen.test";
constexpr char kScreenDesktopToken[] = "tvk_store_screen_desktop_0123456789abcdef";
constexpr char kScreenPlainToken[] = "tvk_store_screen_plain_0123456789abcdefgh";

class AppStoreScreenExe : public testproc::StoreSuite<testproc::AdminExe> {
 protected:
  AppStoreScreenExe()
      : StoreSuite("appstore_screen", kScreenOperator,
                   {"TAVMO_PLUGIN_LOOPBACK_SOURCES=1", "TAVMO_SECRET_KEY=store screen test key: 32 bytes!"}) {}
  json publishedKeys() const override { return json::array({{{"id", "k1"}, {"use", "index"}, {"status", "active"}}}); }
  void SetUp() override {
    StoreSuite::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    Start({"SSL_CERT_FILE=" + peer_->bundle()});
    if (HasFatalFailure()) return;
    // Trusted with the line the store publishes.
    trustStore();
  }

  // A person of the role, signed in; answers their cookie line.
  std::string person(const std::string& email, const std::string& role) {
    reply made = call("POST", "/api/admin/users", {{"email", email}, {"password", "store-screen-pw-42"}, {"role", role}});
    EXPECT_EQ(made.status, 200) << made.text;
    auto a = testproc::SendJSON(proc->port(), "POST", "/api/auth/login", "",
                                {{"email", email}, {"password", "store-screen-pw-42"}});
    EXPECT_EQ(a.status, 200) << a.body;
    return "Cookie: tavmo_session=" + json::parse(a.body, nullptr, false).value("token", "") + "\r\n";
  }
  // A token of the user's with that source and kind.
  void token(const std::string& email, const std::string& text, const std::string& source, const std::string& kind) {
    sql("INSERT INTO api_tokens (user_id, label, token_hash, scopes, kind, source) SELECT id, 'x', '" +
        crypto::Sha256Hex(text) + "', 'read,write', '" + kind + "', '" + source + "' FROM users WHERE email = '" +
        email + "'");
  }
  reply as(const std::string& headers, const std::string& method, const std::string& path,
           const json& body = nullptr) {
    auto a = testproc::SendJSON(proc->port(), method, path, headers, body);
    return {a.status, json::parse(a.body, nullptr, false), a.body};
  }
  static std::string bearer(const std::string& t) { return "Authorization: Bearer " + t + "\r\n"; }

  // Publishes the catalogue: grid with an icon and two permissions, ten
  // more plain apps, and two storage plug-ins: one with a build for this
  // server and its checks, one with builds for another platform only.
  void publish() {
    json apps = json::array();
    apps.push_back({{"name", "grid"},
                    {"kind", "app"},
                    {"publisher", "acme"},
                    {"repo", "acme/grid"},
                    {"label", {{"en", "Grid"}, {"tr", "Izgara"}}},
                    {"summary", {{"en", "Sheets for budgets"}}},
                    {"categories", {"office"}},
                    {"icon", {{"url", O + "/v1/media/" + icon}, {"sha256", icon.substr(0, 64)}}},
                    {"versions",
                     {{{"version", "1.2.0"},
                       {"manifest", {{"sha256", std::string(64, 'c')}}},
                       {"wasm", {{"sha256", std::string(64, 'd')}}},
                       {"permissions", {"settings", "http:api.example.com"}}}}}});
    for (int i = 1; i <= 10; i++) {
      apps.push_back({{"name", "app" + std::to_string(i)},
                      {"kind", "app"},
                      {"publisher", "acme"},
                      {"versions", {{{"version", "1.0.0"}, {"manifest", {{"sha256", std::string(64, 'e')}}}}}}});
    }
    const std::string here = std::string(base::BuildOS()) + "/" + std::string(base::BuildArch());
    auto storage = [&](const std::string& name, const std::string& platform, json extra) {
      json v{{"version", "2.0.0"},
             {"manifest", {{"sha256", std::string(64, 'f')}}},
             {"binaries", {{platform, {{"sha256", std::string(64, '1')}}}}}};
      for (auto& [k, x] : extra.items()) v[k] = x;
      return json{{"name", name}, {"kind", "storage"}, {"publisher", "acme"}, {"versions", {v}}};
    };
    apps.push_back(storage("zstore", here,
                           {{"conformance",
                             {{"platform", here}, {"passed", 41}, {"capabilities", {"multipart", "write", "teleport", "range"}}}}}));
    apps.push_back(storage("zzother", "plan9/mips", json::object()));
    json index{{"schema", 1},
               {"serial", 3},
               {"expires_at", base::FormatRFC3339(base::Now() + std::chrono::hours(2))},
               {"publishers", {{{"id", "acme"}, {"name", "Acme"}, {"verified", true}}}},
               {"apps", apps}};
    ASSERT_TRUE(peer_->Control("POST", "/_peer/index", {{"index", index}, {"sign_with", "k1"}}).is_object());
    peer_->Control("POST", "/_peer/media", {{"name", icon}, {"base64", base::Base64Encode(png)}});
  }

  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "the grid's icon";
  const std::string icon = crypto::Sha256Hex(png) + ".png";
};

TEST_F(AppStoreScreenExe, WhoSeesTheScreenAndWhatTheyAskFor) {
  publish();
  const std::string bob = person("bob@screen.test", "user");
  const std::string vera = person("vera@screen.test", "viewer");
  token("bob@screen.test", kScreenDesktopToken, "desktop", "user");
  token("bob@screen.test", kScreenPlainToken, "", "user");

  // Hidden until the operator shows it to users.
  reply hidden = as(bob, "GET", "/api/app-store");
  ASSERT_EQ(hidden.status, 200) << hidden.text;
  EXPECT_EQ(hidden.body, json({{"visible", false}, {"stores", json::array()}}));
  reply before = as(bob, "GET", "/api/app-store/catalog?store=" + O);
  EXPECT_EQ(before.status, 404) << before.text;
  EXPECT_EQ(before.body["error"], "store_screen_hidden");
  reply put = call("PUT", "/api/admin/app-plugins/store-view",
                   {{"settings", {{"enabled", true}, {"stores", {O}}, {"audience", "roles"}, {"roles", {"user"}}}}});
  ASSERT_EQ(put.status, 200) << put.text;
  EXPECT_EQ(put.body["settings"]["updated_by_name"], kScreenOperator);
  EXPECT_EQ(put.body["multi_tenant"], false);
  EXPECT_EQ(sql("SELECT count(*) FROM audit_log WHERE action = 'app_store.view'"), "1");
  EXPECT_EQ(sql("SELECT count(*) FROM audit_log WHERE action LIKE '%store-view%'"), "0") << "one row per save";

  struct caller {
    std::string name, headers;
    bool visible;
  } callers[] = {{"Bob", bob, true},
                 {"Bob's desktop token", bearer(kScreenDesktopToken), true},
                 {"Bob's plain token", bearer(kScreenPlainToken), false},
                 {"a viewer", vera, false}};
  for (const caller& c : callers) {
    SCOPED_TRACE(c.name);
    reply status = as(c.headers, "GET", "/api/app-store");
    ASSERT_EQ(status.status, 200) << status.text;
    EXPECT_EQ(status.body["visible"], c.visible);
    EXPECT_EQ(status.body["stores"], c.visible ? json::array({O}) : json::array());
  }
  reply plain = as(bearer(kScreenPlainToken), "GET", "/api/app-store/catalog?store=" + O);
  EXPECT_EQ(plain.status, 403) << plain.text;
  EXPECT_EQ(plain.body["error"], "session_required");
  EXPECT_EQ(plain.body["message"],
            "The store screen is a person's: sign in to tavmo in a browser or in the desktop app. An API key cannot "
            "use it.");

  // The catalogue as Bob sees it.
  reply cat = as(bob, "GET", "/api/app-store/catalog?store=" + O);
  ASSERT_EQ(cat.status, 200) << cat.text;
  EXPECT_EQ(cat.body["store"], O);
  EXPECT_EQ(cat.body["serial"], 3);
  EXPECT_EQ(cat.body["stale"], false);
  ASSERT_EQ(cat.body["apps"].size(), 13u) << cat.text;
  // In the catalogue's order: by name.
  EXPECT_EQ(cat.body["apps"][0]["name"], "app1");
  json grid = cat.body["apps"][10];
  EXPECT_EQ(grid["name"], "grid");
  EXPECT_EQ(grid["state"], "none");
  EXPECT_EQ(grid["publisher"], "Acme");
  EXPECT_EQ(grid["publisher_verified"], true);
  EXPECT_FALSE(grid.contains("installed_version"));
  ASSERT_EQ(grid["permission_rows"].size(), 2u) << grid;
  EXPECT_EQ(grid["permission_rows"][0]["id"], "settings");
  EXPECT_NE(grid["permission_rows"][0]["label"], "settings");
  EXPECT_FALSE(grid["permission_rows"][0]["label"].get<std::string>().empty());
  EXPECT_EQ(grid["icon"], icon);
  // Storage plug-ins: the note, a build for here with its checks and the
  // capabilities in their fixed order (a name the table lacks left out),
  // and one without a build, the platform hidden from a plain user.
  EXPECT_EQ(cat.body["storage_note"],
            "A storage plugin is a program an administrator installs on the server, and it runs outside any sandbox. "
            "Ask for one and say why: an administrator decides.");
  const std::string here = std::string(base::BuildOS()) + "/" + std::string(base::BuildArch());
  json zstore = cat.body["apps"][11];
  ASSERT_EQ(zstore["name"], "zstore") << cat.text;
  EXPECT_EQ(zstore["state"], "none");
  EXPECT_EQ(zstore["permission_rows"], json::array());
  EXPECT_EQ(zstore["storage"]["for_here"], true);
  EXPECT_FALSE(zstore["storage"].contains("platform"));
  EXPECT_EQ(zstore["storage"]["summary"], "41 checks passed on " + here);
  EXPECT_EQ(zstore["storage"]["capabilities"],
            json::array({{{"id", "write"}, {"label", "writing"}},
                         {{"id", "range"}, {"label", "ranged reads"}},
                         {{"id", "multipart"}, {"label", "resumable uploads"}}}));
  json elsewhere = cat.body["apps"][12];
  EXPECT_EQ(elsewhere["storage"]["for_here"], false);
  EXPECT_EQ(elsewhere["storage"]["summary"], "No build for this server");
  reply noBuild = as(bob, "POST", "/api/app-store/requests", {{"store", O}, {"app", "zzother"}, {"reason", "for backups"}});
  EXPECT_EQ(noBuild.status, 409) << noBuild.text;
  EXPECT_EQ(noBuild.body["error"], "intent_no_build");
  EXPECT_EQ(noBuild.body["message"], "The store offers no build of this plugin for this server.");
  EXPECT_EQ(noBuild.body["detail"]["reason"], "No build for this server (" + here + ")");
  reply desktop = as(bearer(kScreenDesktopToken), "GET", "/api/app-store/catalog?store=" + O);
  EXPECT_EQ(desktop.status, 200) << desktop.text;
  reply other = as(bob, "GET", "/api/app-store/catalog?store=https://elsewhere.example");
  EXPECT_EQ(other.status, 404) << other.text;
  EXPECT_EQ(other.body["error"], "not_found");
  EXPECT_EQ(other.body["message"], "The store screen shows no such store.");

  // Icons: only the names the catalogue lists, with headers that keep the
  // bytes from running as a page.
  auto listed = testproc::Send(proc->port(), "GET", "/api/app-store/media?store=" + O + "&file=" + icon, bob);
  EXPECT_EQ(listed.status, 200) << listed.body;
  EXPECT_EQ(listed.body, png);
  EXPECT_TRUE(listed.HasHeader("Cache-Control: private, max-age=3600")) << listed.head;
  EXPECT_TRUE(listed.HasHeader("X-Content-Type-Options: nosniff")) << listed.head;
  EXPECT_TRUE(listed.HasHeader("Content-Security-Policy: default-src 'none'")) << listed.head;
  EXPECT_TRUE(listed.HasHeader("Content-Type: image/png")) << listed.head;
  reply unlisted = as(bob, "GET", "/api/app-store/media?store=" + O + "&file=" + std::string(64, 'a') + ".png");
  EXPECT_EQ(unlisted.status, 404) << unlisted.text;
  EXPECT_EQ(unlisted.body["error"], "store_media_invalid");
  const size_t asked = peer_->Requests().size();
  reply path = as(bob, "GET", "/api/app-store/media?store=" + O + "&file=../keys.json");
  EXPECT_EQ(path.status, 404) << path.text;
  EXPECT_EQ(peer_->Requests().size(), asked) << "a name the catalogue does not list is never fetched";

  // Asking: created once, then the same request again; nobody sees who
  // decides.
  reply noReason = as(bob, "POST", "/api/app-store/requests", {{"store", O}, {"app", "grid"}, {"reason", "  "}});
  EXPECT_EQ(noReason.status, 400) << noReason.text;
  EXPECT_EQ(noReason.body["error"], "reason_required");
  reply unknown = as(bob, "POST", "/api/app-store/requests", {{"store", O}, {"app", "nope"}, {"reason", "x"}});
  EXPECT_EQ(unknown.status, 404) << unknown.text;
  EXPECT_EQ(unknown.body["message"], "The store's catalog has no such app.");
  reply asked1 = as(bob, "POST", "/api/app-store/requests", {{"store", O}, {"app", " grid "}, {"reason", "for budgets"}});
  ASSERT_EQ(asked1.status, 201) << asked1.text;
  EXPECT_EQ(asked1.body["created"], true);
  EXPECT_EQ(asked1.body["request"]["name"], "grid");
  EXPECT_EQ(asked1.body["request"]["status"], "pending");
  EXPECT_EQ(asked1.body["request"]["reason"], "for budgets");
  EXPECT_EQ(asked1.body["request"]["source"]["store"], O);
  reply again = as(bob, "POST", "/api/app-store/requests", {{"store", O}, {"app", "grid"}, {"reason", "still"}});
  ASSERT_EQ(again.status, 200) << again.text;
  EXPECT_EQ(again.body["created"], false);
  EXPECT_EQ(again.body["request"]["id"], asked1.body["request"]["id"]);
  EXPECT_EQ(sql("SELECT count(*) FROM audit_log WHERE action = 'plugin_request.create'"), "1");
  EXPECT_EQ(sql("SELECT count(*) FROM audit_log WHERE action LIKE '%app-store%'"), "0");

  // The card says so, and the operator rejecting it shows the note, not
  // who decided.
  reply pending = as(bob, "GET", "/api/app-store/catalog?store=" + O);
  EXPECT_EQ(pending.body["apps"][10]["state"], "pending") << pending.text;
  EXPECT_EQ(pending.body["apps"][11]["state"], "none") << pending.text;
  EXPECT_EQ(pending.body["apps"][0]["state"], "none") << pending.text;
  const std::string id = std::to_string(asked1.body["request"]["id"].get<int64_t>());
  reply rejected = call("POST", "/api/admin/plugin-requests/" + id + "/reject", {{"reason", "not this year"}});
  ASSERT_EQ(rejected.status, 200) << rejected.text;
  reply mine = as(bob, "GET", "/api/app-store/requests");
  ASSERT_EQ(mine.status, 200) << mine.text;
  ASSERT_EQ(mine.body["requests"].size(), 1u) << mine.text;
  json view = mine.body["requests"][0];
  EXPECT_EQ(view["status"], "rejected");
  EXPECT_EQ(view["decision_note"], "not this year");
  EXPECT_TRUE(view.contains("decided_at"));
  for (const char* hidden : {"decided_by", "decider", "result", "token_label"}) EXPECT_FALSE(view.contains(hidden)) << hidden;
  EXPECT_EQ(as(vera, "GET", "/api/app-store/requests").body["requests"], json::array());

  // Ten waiting store requests at most: the rejected one no longer waits.
  for (int i = 1; i <= 10; i++) {
    reply r = as(bob, "POST", "/api/app-store/requests",
                 {{"store", O}, {"app", "app" + std::to_string(i)}, {"reason", "number " + std::to_string(i)}});
    EXPECT_EQ(r.status, 201) << i << ": " << r.text;
  }
  reply eleventh = as(bob, "POST", "/api/app-store/requests", {{"store", O}, {"app", "grid"}, {"reason", "again"}});
  EXPECT_EQ(eleventh.status, 429) << eleventh.text;
  EXPECT_EQ(eleventh.body["error"], "too_many_requests");
}

TEST_F(AppStoreScreenExe, ConnectingAndDisconnecting) {
  const std::string conn = "/api/admin/app-plugins/stores/connection";
  reply none = call("GET", conn + "?store=" + O);
  ASSERT_EQ(none.status, 200) << none.text;
  EXPECT_EQ(none.body["connected"], false);
  reply never = call("DELETE", conn + "?store=" + O);
  EXPECT_EQ(never.status, 404) << never.text;
  EXPECT_EQ(never.body["error"], "not_found");
  EXPECT_EQ(never.body["message"], "There is nothing to remove: this store is not trusted or connected here.");

  // A code the client refuses before asking, and one the store does not
  // know: the same sentence, with the client's own words kept.
  const std::string unknown = "tvc_" + std::string(43, 'x');
  for (const std::string& c : {std::string("bad"), unknown}) {
    SCOPED_TRACE(c);
    reply bad = call("POST", conn, {{"store", O}, {"code", c}});
    EXPECT_EQ(bad.status, 400) << bad.text;
    EXPECT_EQ(bad.body["error"], "store_connect_code_invalid");
    EXPECT_EQ(bad.body["message"],
              "The store did not take this connection code: it is unknown, used, expired or made for another tavmo "
              "address. Make a new one on the store's \"My instances\" page for this tavmo.");
    ASSERT_TRUE(bad.body["detail"]["reason"].is_string()) << bad.text;
    EXPECT_NE(bad.body["detail"]["reason"], bad.body["message"]);
  }
  EXPECT_EQ(call("GET", conn + "?store=" + O).body["connected"], false);

  const std::string here = "http://127.0.0.1:" + std::to_string(proc->port());
  json code = peer_->Control("POST", "/_peer/codes", {{"tavmo_origin", here}});
  ASSERT_TRUE(code.is_object());
  reply made = call("POST", conn, {{"store", O}, {"code", code["code"]}});
  ASSERT_EQ(made.status, 200) << made.text;
  EXPECT_EQ(made.body["connected"], true);
  EXPECT_EQ(made.body["connected_by_name"], kScreenOperator);
  EXPECT_EQ(made.body["key_fingerprint"].get<std::string>().size(), 64u) << made.text;
  reply shown = call("GET", conn + "?store=" + O);
  EXPECT_EQ(shown.body["key_fingerprint"], made.body["key_fingerprint"]);
  reply rows = call("GET", "/api/admin/app-plugins/store-view");
  ASSERT_EQ(rows.status, 200) << rows.text;
  EXPECT_EQ(rows.body["stores"], json::array({{{"origin", O}, {"source", "admin"}, {"connected", true}}}));
  EXPECT_EQ(sql("SELECT count(*) FROM audit_log WHERE action LIKE '%stores/connection%'"), "0");

  reply gone = call("DELETE", conn + "?store=" + O);
  EXPECT_EQ(gone.status, 204) << gone.text;
  EXPECT_EQ(call("GET", conn + "?store=" + O).body["connected"], false);
}

}  // namespace
}  // namespace tavmo
