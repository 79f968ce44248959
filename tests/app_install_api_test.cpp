// test-peer: wasm
//
// Installing apps and changing what an installed app may do, through
// /api/admin/app-plugins of the real executable with curl as a user's
// shell does: an upload reviewed (by the administrator and by an API
// token, changing nothing), the reader's refusals with their sentences, an
// install that puts its viewer first for .md files, a form whose files go
// past the memory kept (nothing left in the data folder's tmp), and an
// upgrade; then an app's settings (a secret sealed, shown as stars and
// never written to an answer or the log), its action rules, its thumbnail
// limits with their bounds and its log.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testdir.h"
#include "lib/crypto/hash.h"
#include "support/cli_run.h"
#include "support/fm_server.h"
#include "support/program.h"

namespace app_install_api {

namespace fs = std::filesystem;
using namespace tavmo;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr char kToken[] = "tvk_app_install_token_0123456789abcd";
constexpr char kBase[] = "/api/admin/app-plugins";
constexpr char kKey[] = "TAVMO_SECRET_KEY=the server's own secret key, 32+ bytes";
constexpr char kSecret[] = "s3cr3t-value-never-shown";

struct Reply {
  int status = 0;
  json body;
  std::string text;
};

class AppInstallAPI : public ::testing::Test {
 protected:
  void SetUp() override {
    srv = std::make_unique<testproc::FmServer>("app_install_api");
    work = srv->root() / "work";
    fs::create_directories(work);
    srv->Start({}, {kKey});
    if (HasFatalFailure()) return;
    const std::string email = sql("SELECT email FROM users WHERE role='admin' ORDER BY id LIMIT 1");
    srv->SQL("INSERT INTO api_tokens (user_id, label, token_hash, scopes) SELECT id, 't', '" +
             crypto::Sha256Hex(kToken) + "', 'read,write,delete,admin' FROM users WHERE email = '" + email + "'");
    J = srv->SignIn(email);
    J = J.substr(0, J.find("\r\n"));
  }
  void TearDown() override { srv.reset(); }

  // curl with the headers, then either form fields (-F) or a JSON body.
  Reply curl(const std::string& method, const std::string& path, const std::vector<std::string>& headers,
             const std::vector<std::string>& form = {}, const json& body = nullptr) {
    std::string cmd = "curl -sS -X " + method;
    for (const std::string& h : headers) cmd += " -H '" + h + "'";
    for (const std::string& f : form) cmd += " -F '" + f + "'";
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
    seen += r.text;
    return r;
  }
  std::string sql(const std::string& q) { return testprog::Trimmed(srv->SQL(q)); }
  std::string write(const std::string& name, const std::string& text) {
    fs::path f = work / name;
    std::ofstream(f, std::ios::binary | std::ios::trunc) << text;
    return f.string();
  }
  // An interface-only app whose viewer opens .md files.
  std::string viewerApp(const std::string& version) {
    fs::path dir = work / ("ui-" + version);
    fs::create_directories(dir);
    std::ofstream(dir / "index.html") << "<!doctype html><title>md</title><p>" << version << "</p>\n";
    auto r = testcli::Run("/bin/sh", {"-c", "cd '" + dir.string() + "' && zip -q -X -r ../ui-" + version + ".zip ."},
                          {"PATH=/usr/bin:/bin"}, "", 60s);
    EXPECT_EQ(r.code, 0) << r.err;
    json views = json::array({{{"id", "v"},
                               {"label", {{"en", "Markdown"}}},
                               {"placement", "viewer"},
                               {"ui", "index.html"},
                               {"applies", {{"ext", {"md"}}}}}});
    if (version != "1.0.0") {
      views.push_back({{"id", "t"},
                       {"label", {{"en", "Text"}}},
                       {"placement", "viewer"},
                       {"ui", "index.html"},
                       {"applies", {{"ext", {"txt"}}}}});
    }
    return write("mdview-" + version + ".json", json{{"manifest_version", 1},
                                                     {"name", "mdview"},
                                                     {"version", version},
                                                     {"label", {{"en", "Markdown viewer"}}},
                                                     {"ui", json::object()},
                                                     {"views", views}}
                                                    .dump());
  }
  std::string zipOf(const std::string& version) { return (work / ("ui-" + version + ".zip")).string(); }
  // The xyzthumb guest as an app with settings, an action and thumbnails.
  std::string drawerApp() {
    return write("xyzthumb.json", json::parse(R"({
      "manifest_version": 1, "name": "xyzthumb", "version": "1.0.0", "label": {"en": "Drawer"},
      "permissions": ["settings"],
      "settings": [
        {"key": "token", "type": "string", "label": "Token", "secret": true},
        {"key": "mode", "type": "select", "label": "Mode", "required": true,
         "options": [{"value": "a", "label": "A"}, {"value": "b", "label": "B"}]},
        {"key": "count", "type": "int", "label": "Count", "min": 1, "max": 9}
      ],
      "actions": [{"id": "conv", "label": {"en": "Convert"}, "applies": {"kind": "file", "ext": ["txt"]}}],
      "thumbnails": {"applies": {"ext": ["png"]}}})")
                                   .dump());
  }
  static std::string guest(const std::string& name) { return std::string(TAVMO_GUESTS_DIR) + "/" + name; }
  // The files under the apps folder, and the uploads waiting in the data
  // folder's tmp.
  std::set<std::string> listing() {
    std::set<std::string> out;
    for (const char* d : {"app-plugins", "tmp"}) {
      if (!fs::exists(srv->data() / d)) continue;
      for (const auto& e : fs::recursive_directory_iterator(srv->data() / d)) {
        if (std::string(d) == "tmp" && e.path().filename().string().find("upload") == std::string::npos) continue;
        out.insert(e.path().string());
      }
    }
    return out;
  }
  std::string T() const { return std::string("Authorization: Bearer ") + kToken; }

  std::unique_ptr<testproc::FmServer> srv;
  fs::path work;
  std::string J;
  std::string seen;
};

TEST_F(AppInstallAPI, AnUploadIsReviewedRefusedInstalledWithItsFileTypesAndUpgraded) {
  const std::string M = viewerApp("1.0.0");
  const std::string Z = zipOf("1.0.0");
  const std::set<std::string> before = listing();

  // 1. The review changes nothing, for the administrator and for a token.
  auto review = curl("POST", "/?dry_run=1", {J}, {"manifest=@" + M, "ui=@" + Z});
  ASSERT_EQ(review.status, 200) << review.text;
  EXPECT_EQ(review.body["manifest"]["name"], "mdview");
  ASSERT_TRUE(review.body["permissions"].is_array()) << review.text;
  EXPECT_TRUE(review.body.contains("wasm_sha256"));
  ASSERT_TRUE(review.body["file_types"].is_array()) << review.text;
  json md;
  for (const json& k : review.body["file_types"])
    if (k.value("capability", "") == "open" && k.value("ext", "") == "md") md = k;
  ASSERT_FALSE(md.is_null()) << review.text;
  EXPECT_EQ(md["handler"]["id"], "app:mdview/v");
  std::vector<std::string> perms;
  for (const json& p : review.body["permissions"]) perms.push_back(p["id"].get<std::string>());
  EXPECT_EQ(curl("POST", "/?dry_run=true", {T()}, {"manifest=@" + M, "ui=@" + Z}).status, 200);
  auto byToken = curl("POST", "/", {T()}, {"manifest=@" + M, "ui=@" + Z, "grant=" + json{{"permissions", perms}}.dump()});
  EXPECT_EQ(byToken.status, 403) << byToken.text;
  EXPECT_EQ(byToken.body.value("error", ""), "session_required");
  EXPECT_EQ(sql("SELECT count(*) FROM app_plugins"), "0");
  EXPECT_EQ(listing(), before);

  // 2. What the reader refuses, each with its sentence; nothing is left.
  const std::string big = write("big.json", std::string((16 << 20) + 1, ' '));
  const std::string full = write("full.json", std::string(16 << 20, ' '));
  const std::string engine = write("engine.zip", std::string(33 << 20, '\0'));
  struct refusal {
    std::string name;
    std::vector<std::string> form;
    json body;
    int status;
    std::string error, field, message;
  } refusals[] = {
      {"nothing granted", {"manifest=@" + M, "ui=@" + Z, "grant={\"permissions\":[]}"}, nullptr, 400,
       "permissions_incomplete", "", ""},
      {"grant a bare list", {"manifest=@" + M, "grant=[\"x\"]"}, nullptr, 400, "bad_json", "grant", ""},
      {"grant without permissions", {"manifest=@" + M, "grant={\"perms\":[]}"}, nullptr, 400, "bad_json", "grant", ""},
      {"associations not a list", {"manifest=@" + M, "associations={\"ext\":\"md\"}"}, nullptr, 400, "bad_json",
       "associations", ""},
      {"no manifest", {"ui=@" + Z}, nullptr, 400, "manifest_invalid", "", "Choose the app's tavmo-app.json to upload."},
      {"a manifest past 16 MiB", {"manifest=@" + big}, nullptr, 413, "too_large", "", "The manifest is larger than 16 MiB."},
      {"a manifest of 16 MiB reaches the registry", {"manifest=@" + full}, nullptr, 400, "manifest_invalid", "", ""},
      {"JSON permissions not a list", {}, {{"github_repo", "owner/name"}, {"permissions", "all"}}, 400, "bad_json",
       "permissions", ""},
      {"an engine past the form's memory", {"manifest=@" + M, "ui=@" + Z, "engine=@" + engine}, nullptr, 400,
       "manifest_invalid", "", ""},
      {"from_source on an install", {}, {{"from_source", true}}, 400, "manifest_invalid", "",
       "“From its source” upgrades an installed app; an install names where the app comes from."},
      {"no source", {}, json::object(), 400, "manifest_invalid", "",
       "Name the app's source: a GitHub repository, the module and manifest addresses, or an upload."},
      {"not JSON", {}, "{not json", 400, "bad_json", "", ""},
      {"a module address without the manifest's", {}, {{"url", "https://x.example/m.wasm"}}, 502, "fetch_failed",
       "", "Enter both the module URL and the manifest URL."},
  };
  for (const refusal& c : refusals) {
    SCOPED_TRACE(c.name);
    auto a = curl("POST", "/", {J}, c.form, c.body);
    EXPECT_EQ(a.status, c.status) << a.text;
    EXPECT_EQ(a.body.value("error", ""), c.error) << a.text;
    if (!c.field.empty()) {
      EXPECT_EQ(a.body.value("field", ""), c.field);
    }
    if (!c.message.empty()) {
      EXPECT_EQ(a.body.value("message", ""), c.message);
    }
    EXPECT_FALSE(a.body.value("message", "").empty()) << a.text;
  }
  auto missing = curl("POST", "/", {J}, {"manifest=@" + M, "ui=@" + Z, "grant={\"permissions\":[]}"});
  EXPECT_NE(missing.body.value("message", "").find(perms.empty() ? "-" : perms[0]), std::string::npos) << missing.text;
  EXPECT_EQ(sql("SELECT count(*) FROM app_plugins"), "0");
  EXPECT_EQ(listing(), before);

  // 3. Installed with every permission and its viewer first for .md.
  const std::string grant = "grant=" + json{{"permissions", perms}}.dump();
  const std::string first =
      "associations=" +
      json::array({{{"capability", "open"}, {"ext", "md"}, {"handler", "app:mdview/v"}, {"place", "first"}}}).dump();
  auto made = curl("POST", "/", {J}, {"manifest=@" + M, "ui=@" + Z, grant, first});
  ASSERT_EQ(made.status, 201) << made.text;
  EXPECT_EQ(made.body["name"], "mdview");
  EXPECT_EQ(made.body["source"], "upload");
  EXPECT_TRUE(made.body.contains("update_said")) << made.text;
  EXPECT_FALSE(made.body.contains("association_errors")) << made.text;
  EXPECT_TRUE(sql("SELECT handlers_json FROM file_associations WHERE capability='open' AND ext='md'")
                  .starts_with("[\"app:mdview/v\"")) << sql("SELECT handlers_json FROM file_associations");
  const std::string id = std::to_string(made.body["id"].get<int64_t>());
  auto again = curl("POST", "/", {J}, {"manifest=@" + M, "ui=@" + Z, grant});
  EXPECT_EQ(again.status, 409) << again.text;
  EXPECT_EQ(again.body.value("error", ""), "name_taken");

  // 4. The upgrade's review shows only the kind it adds; a placement for a
  // kind the old version handled already is said, the upgrade stands.
  const std::string M2 = viewerApp("1.1.0");
  const std::string Z2 = zipOf("1.1.0");
  auto upReview = curl("POST", "/" + id + "/upgrade?dry_run=1", {J}, {"manifest=@" + M2, "ui=@" + Z2});
  ASSERT_EQ(upReview.status, 200) << upReview.text;
  ASSERT_EQ(upReview.body["file_types"].size(), 1u) << upReview.text;
  EXPECT_EQ(upReview.body["file_types"][0]["ext"], "txt");
  EXPECT_EQ(curl("POST", "/" + id + "/upgrade", {T()}, {"manifest=@" + M2, "ui=@" + Z2}).status, 403);
  json perms2 = json::array();
  for (const json& p : upReview.body["permissions"]) perms2.push_back(p["id"]);
  auto notGranted = curl("POST", "/" + id + "/upgrade", {J}, {"manifest=@" + M2, "ui=@" + Z2});
  EXPECT_EQ(notGranted.status, 409) << notGranted.text;
  EXPECT_EQ(notGranted.body.value("error", ""), "permissions_changed");
  EXPECT_EQ(sql("SELECT version FROM app_plugins"), "1.0.0");
  auto up = curl("POST", "/" + id + "/upgrade", {J},
                 {"manifest=@" + M2, "ui=@" + Z2, "grant=" + json{{"permissions", perms2}}.dump(),
                  "associations=" + json::array({{{"capability", "open"}, {"ext", "md"}, {"handler", "app:mdview/v"},
                                                  {"place", "last"}}})
                                        .dump()});
  ASSERT_EQ(up.status, 200) << up.text;
  EXPECT_EQ(up.body["version"], "1.1.0");
  ASSERT_EQ(up.body["association_errors"].size(), 1u) << up.text;
  EXPECT_EQ(up.body["association_errors"][0], ".md files are not a kind this version adds; their order stays as it is.");
  EXPECT_TRUE(sql("SELECT handlers_json FROM file_associations WHERE capability='open' AND ext='md'")
                  .starts_with("[\"app:mdview/v\""));
  auto fromSource = curl("POST", "/" + id + "/upgrade", {J}, {}, {{"from_source", true}});
  // An app uploaded has no source to read a newer version from.
  EXPECT_EQ(fromSource.status, 400) << fromSource.text;
  EXPECT_EQ(fromSource.body.value("error", ""), "manifest_invalid") << fromSource.text;
  EXPECT_NE(fromSource.body.value("detail", "").find("so it has no source to read a newer version from"),
            std::string::npos)
      << fromSource.text;
  for (const std::string& p : listing()) EXPECT_EQ(p.find("/tmp/"), std::string::npos) << p;
}

TEST_F(AppInstallAPI, SettingsOverridesThumbnailLimitsAndTheLog) {
  auto made = curl("POST", "/", {J},
                   {"manifest=@" + drawerApp(), "wasm=@" + guest("xyzthumb.wasm"),
                    "grant={\"permissions\":[\"settings\",\"thumbnail:.png\"]}"});
  ASSERT_EQ(made.status, 201) << made.text;
  const std::string id = "/" + std::to_string(made.body["id"].get<int64_t>());

  // 5. Settings: the secret sealed and shown as stars, kept by "***".
  auto put = curl("PUT", id + "/settings", {J}, {}, {{"values", {{"token", kSecret}, {"mode", "a"}, {"other", "x"}}}});
  ASSERT_EQ(put.status, 200) << put.text;
  EXPECT_EQ(put.body["values"]["token"], "***");
  EXPECT_EQ(put.body["values"]["mode"], "a");
  EXPECT_FALSE(put.body["values"].contains("other"));
  ASSERT_EQ(put.body["fields"].size(), 3u);
  const std::string stored = "SELECT value FROM app_plugin_settings WHERE key = 'token'";
  const std::string sealed = sql(stored);
  EXPECT_TRUE(sealed.starts_with("enc:v1:")) << sealed;
  auto kept = curl("PUT", id + "/settings", {J}, {}, {{"values", {{"token", "***"}, {"mode", "b"}}}});
  ASSERT_EQ(kept.status, 200) << kept.text;
  EXPECT_EQ(sql(stored), sealed);
  EXPECT_EQ(kept.body["values"]["mode"], "b");
  struct bad {
    json values;
    std::string field, reason, message;
  } bads[] = {
      {{{"mode", ""}}, "mode", "required", "This field is required."},
      {{{"mode", "z"}}, "mode", "option", "Choose one of the offered options."},
      {{{"count", "ten"}}, "count", "int", "Enter a whole number."},
      {{{"count", "12"}}, "count", "max", "Enter 9 or less."},
  };
  for (const bad& b : bads) {
    auto a = curl("PUT", id + "/settings", {J}, {}, {{"values", b.values}});
    EXPECT_EQ(a.status, 400) << a.text;
    EXPECT_EQ(a.body, (json{{"error", "setting_invalid"}, {"field", b.field}, {"reason", b.reason}, {"message", b.message}}))
        << a.text;
  }
  EXPECT_EQ(curl("PUT", id + "/settings", {J}, {}, "{\"values\": [1]}").body.value("error", ""), "bad_json");
  auto read = curl("GET", id + "/settings", {T()});
  EXPECT_EQ(read.body["values"]["token"], "***") << read.text;
  auto cleared = curl("PUT", id + "/settings", {J}, {}, {{"values", {{"token", ""}}}});
  EXPECT_FALSE(cleared.body["values"].contains("token")) << cleared.text;
  EXPECT_EQ(sql("SELECT count(*) FROM app_plugin_settings WHERE key = 'token'"), "0");
  EXPECT_EQ(seen.find(kSecret), std::string::npos);
  EXPECT_EQ(srv->log().find(kSecret), std::string::npos);
  const std::string audited = sql("SELECT group_concat(metadata_json, char(10)) FROM audit_log");
  EXPECT_EQ(audited.find(kSecret), std::string::npos) << audited;

  // Who may use the action: switched off, then only administrators.
  auto rules = curl("GET", id + "/overrides", {J});
  ASSERT_EQ(rules.status, 200) << rules.text;
  EXPECT_EQ(rules.body["actions"][0]["id"], "conv");
  EXPECT_EQ(rules.body["actions"][0]["enabled"], true);
  auto off = curl("PUT", id + "/overrides", {J}, {}, {{"actions", {{{"id", "conv"}, {"enabled", false}}, {{"id", "gone"}}}}});
  ASSERT_EQ(off.status, 200) << off.text;
  ASSERT_EQ(off.body["actions"].size(), 1u);
  EXPECT_EQ(off.body["actions"][0]["enabled"], false);
  auto byToken = curl("PUT", id + "/overrides", {T()}, {}, {{"actions", {{{"id", "conv"}, {"enabled", true}}}}});
  EXPECT_EQ(byToken.status, 403);
  EXPECT_EQ(curl("GET", id + "/overrides", {J}).body["actions"][0]["enabled"], false);
  EXPECT_EQ(curl("PUT", id + "/overrides", {J}, {}, "[]").body.value("error", ""), "bad_json");

  // 6. Thumbnail limits within their bounds.
  auto limits = curl("GET", id + "/thumbnails", {J});
  ASSERT_EQ(limits.status, 200) << limits.text;
  EXPECT_EQ(limits.body["defaults"], (json{{"max_input_mb", 32}, {"timeout_s", 10}, {"memory_mb", 64}, {"concurrency", 2}}));
  EXPECT_EQ(limits.body["values"], limits.body["defaults"]);
  EXPECT_EQ(limits.body["ext"], json::array({"png"}));
  struct bounds {
    json body;
    int status;
    std::string field, range;
  } cases[] = {
      {{{"timeout_s", 61}}, 400, "timeout_s", "1..60"},
      {{{"memory_mb", 8}}, 400, "memory_mb", "16..256"},
      {{{"concurrency", 9}}, 400, "concurrency", "1..8"},
      {{{"max_input_mb", 257}}, 400, "max_input_mb", "1..256"},
      {{{"timeout_s", -1}}, 400, "timeout_s", "1..60"},
      {{{"timeout_s", 60}, {"memory_mb", 16}, {"concurrency", 8}, {"max_input_mb", 1}}, 200, "", ""},
  };
  for (const bounds& c : cases) {
    SCOPED_TRACE(c.body.dump());
    auto a = curl("PUT", id + "/thumbnails", {J}, {}, c.body);
    EXPECT_EQ(a.status, c.status) << a.text;
    if (c.status != 400) continue;
    EXPECT_EQ(a.body.value("error", ""), "out_of_range");
    EXPECT_EQ(a.body.value("field", ""), c.field);
    EXPECT_EQ(a.body.value("message", ""), c.field + " takes " + c.range + " (0 is the default).");
    EXPECT_EQ(a.body.value("detail", ""), c.field + " must be " + c.range + " (0 = the default)");
  }
  EXPECT_EQ(sql("SELECT timeout_s || '|' || memory_mb FROM app_thumb_limits"), "60|16");
  EXPECT_EQ(curl("PUT", id + "/thumbnails", {J}, {}, "{\"timeout_s\": \"5\"}").body.value("error", ""), "bad_json");
  EXPECT_EQ(curl("PUT", id + "/thumbnails", {J}, {}, std::string(17000, ' ') + "{}").body.value("error", ""), "bad_json");
  EXPECT_EQ(curl("PUT", id + "/thumbnails", {T()}, {}, {{"timeout_s", 5}}).status, 403);
  auto zeros = curl("PUT", id + "/thumbnails", {J}, {},
                    {{"timeout_s", 0}, {"memory_mb", 0}, {"concurrency", 0}, {"max_input_mb", 0}});
  ASSERT_EQ(zeros.status, 200) << zeros.text;
  EXPECT_EQ(zeros.body["values"], zeros.body["defaults"]);
  EXPECT_EQ(zeros.body["stored"]["timeout_s"], 0);
  EXPECT_EQ(sql("SELECT count(*) FROM audit_log WHERE action = 'app_plugin.thumbnail_limits'"), "2");

  // The log: the limits noted, and nothing newer after the last cursor.
  auto log = curl("GET", id + "/logs", {J});
  ASSERT_EQ(log.status, 200) << log.text;
  ASSERT_TRUE(log.body["lines"].is_array());
  bool noted = false;
  for (const json& l : log.body["lines"])
    noted = noted || l.value("msg", "") == "thumbnail limits: 0 MB, 0 s, 0 MB of memory, 0 at once (0 = the default)";
  EXPECT_TRUE(noted) << log.text;
  const int64_t next = log.body["next"].get<int64_t>();
  auto newer = curl("GET", id + "/logs?after=" + std::to_string(next), {J});
  EXPECT_EQ(newer.body["lines"], json::array()) << newer.text;
  EXPECT_EQ(newer.body["next"], next);
  EXPECT_EQ(curl("GET", id + "/logs?after=abc", {J}).body["lines"].size(), log.body["lines"].size());

  // An app that draws no thumbnails, and one that is not there.
  const std::string M = viewerApp("1.0.0");
  auto review = curl("POST", "/?dry_run=1", {J}, {"manifest=@" + M, "ui=@" + zipOf("1.0.0")});
  json perms = json::array();
  for (const json& p : review.body["permissions"]) perms.push_back(p["id"]);
  auto viewer = curl("POST", "/", {J}, {"manifest=@" + M, "ui=@" + zipOf("1.0.0"), "grant=" + json{{"permissions", perms}}.dump()});
  ASSERT_EQ(viewer.status, 201) << viewer.text;
  auto none = curl("GET", "/" + std::to_string(viewer.body["id"].get<int64_t>()) + "/thumbnails", {J});
  EXPECT_EQ(none.status, 404) << none.text;
  EXPECT_EQ(none.body.value("detail", ""), "this app draws no thumbnails");
  EXPECT_EQ(none.body.value("message", ""), "This app draws no thumbnails, so it has no thumbnail limits.");
  for (const char* path : {"/999/thumbnails", "/999/settings", "/999/logs", "/999/overrides"}) {
    auto a = curl("GET", path, {J});
    EXPECT_EQ(a.status, 404) << path << ": " << a.text;
    EXPECT_EQ(a.body.value("message", ""), "This app is not installed any more.");
  }
}

}  // namespace app_install_api
