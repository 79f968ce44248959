// How the product looks, through the real executable: the public branding
// record, custom themes written and refused by administrators, the
// appearance payload, the operator stylesheet served sanitised to signed-in
// browsers only, and public share pages painted with the accent and the
// default theme, the brand name escaped.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "support/fm_server.h"
#include "support/send_json.h"
#include "support/tavmo_proc.h"

namespace {

namespace testproc = tavmo::testproc;
using nlohmann::json;
using testproc::Answer;
using testproc::FmServer;

std::string settingRow(const std::string& key, const std::string& value) {
  return "INSERT INTO settings (setting_key, value) VALUES ('" + key + "', '" + value +
         "') ON CONFLICT(setting_key) DO UPDATE SET value = excluded.value";
}

json themeVariant(const std::string& bg) {
  json m = json::object();
  for (const char* t : {"--fe-bg", "--fe-bg-elev", "--fe-text", "--fe-text-muted", "--fe-border", "--fe-primary",
                        "--fe-primary-hover", "--fe-primary-soft", "--fe-primary-ink", "--fe-danger", "--fe-warning",
                        "--fe-ok"})
    m[t] = "#336699";
  m["--fe-bg"] = bg;
  return m;
}

json oceanDoc() {
  return {{"tavmo_theme", 1}, {"name", "Ocean"}, {"light", themeVariant("#101820")}, {"dark", themeVariant("#000")}};
}

class AppearanceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    srv_ = new FmServer("appearance");
    srv_->Write("files/pub/readme.txt", "hello");
    srv_->Start({settingRow("branding.name", "<b>x</b>"), settingRow("branding.accent", "#2f6ceb"),
                 settingRow("ui.custom_css", "@import url(x.css); body{background:url(https://e.test/a.png)} "
                                             "p{width:expression(alert(1))}"),
                 settingRow("ui.custom_css_enabled", "true")});
    admin_ = new std::string(srv_->SignIn("admin"));
  }
  static void TearDownTestSuite() {
    delete srv_;
    delete admin_;
    srv_ = nullptr;
  }
  static Answer call(const std::string& method, const std::string& path, const json& body = nullptr) {
    return testproc::SendJSON(srv_->port(), method, path, *admin_, body);
  }
  // The share page of a new link to the folder "pub", as a visitor without
  // a browser's Accept header gets it (the server-drawn page).
  static std::string sharePage() {
    Answer made = srv_->PostJSON("/api/files/share", *admin_, {{"path", "Files://pub"}});
    EXPECT_EQ(made.status, 200) << made.body;
    std::string token = json::parse(made.body, nullptr, false).value("token", "");
    Answer page = srv_->Get("/s/" + token);
    EXPECT_EQ(page.status, 200) << page.head;
    return page.body;
  }

  static FmServer* srv_;
  static std::string* admin_;
};

FmServer* AppearanceTest::srv_ = nullptr;
std::string* AppearanceTest::admin_ = nullptr;

TEST_F(AppearanceTest, BrandingIsPublicWithExactlyItsSixKeys) {
  Answer a = srv_->Get("/api/branding");
  ASSERT_EQ(a.status, 200) << a.body;
  nlohmann::ordered_json j = nlohmann::ordered_json::parse(a.body);
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "logo_url", "accent", "footer_text", "hide_powered_by",
                                            "sso_label"}));
  EXPECT_EQ(j["name"], "<b>x</b>");
  EXPECT_EQ(j["accent"], "#2f6ceb");
  std::string etag = FmServer::Header(a, "Etag");
  ASSERT_FALSE(etag.empty()) << a.head;
  EXPECT_EQ(srv_->Get("/api/branding", "If-None-Match: " + etag + "\r\n").status, 304);
}

TEST_F(AppearanceTest, ThemesAreWrittenCheckedListedAndRemoved) {
  Answer put = call("PUT", "/api/admin/themes/Ocean", oceanDoc());
  ASSERT_EQ(put.status, 200) << put.body;
  json stored = json::parse(put.body);
  EXPECT_EQ(stored["key"], "ocean");
  EXPECT_EQ(stored["tavmo_theme"], 1);
  EXPECT_EQ(stored["light"]["--fe-bg"], "#101820");

  json noOk = oceanDoc();
  noOk["light"].erase("--fe-ok");
  json format2 = oceanDoc();
  format2["tavmo_theme"] = 2;
  json shadow = oceanDoc();
  shadow["dark"]["--fe-shadow"] = "#000";
  json wrongType = oceanDoc();
  wrongType["light"]["--fe-bg"] = 16;
  struct Case {
    const char* what;
    json body;
    int status;
    std::string err;
  } cases[] = {
      {"no --fe-ok", noOk, 400, "theme light variant is missing --fe-ok"},
      {"format 2", format2, 400, "this file says it is theme format 2; this tavmo reads format 1"},
      {"a shadow", shadow, 400, "theme dark variant: \"--fe-shadow\" is not a themeable token"},
      {"a number", wrongType, 400, "bad json"},
  };
  for (const auto& c : cases) {
    Answer a = call("PUT", "/api/admin/themes/broken", c.body);
    EXPECT_EQ(a.status, c.status) << c.what << ": " << a.body;
    EXPECT_EQ(testproc::ErrorCode(a), c.err) << c.what;
  }
  Answer list = call("GET", "/api/admin/themes/");
  ASSERT_EQ(list.status, 200) << list.body;
  ASSERT_EQ(json::parse(list.body)["themes"].size(), 1u) << list.body;  // no refused theme was kept

  auto ids = [] {
    Answer a = srv_->Get("/api/appearance");
    EXPECT_EQ(a.status, 200) << a.body;
    std::vector<std::string> out;
    json j = json::parse(a.body);
    for (const auto& t : j["themes"]) out.push_back(t["id"]);
    return out;
  };
  EXPECT_EQ(ids(), std::vector<std::string>{"custom:ocean"});
  EXPECT_EQ(srv_->Get("/api/admin/themes/").status, 401);  // administrators only

  Answer del = call("DELETE", "/api/admin/themes/ocean");
  EXPECT_EQ(del.status, 200) << del.body;
  EXPECT_TRUE(ids().empty());
  Answer again = call("DELETE", "/api/admin/themes/ocean");
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(testproc::ErrorCode(again), "no such theme");
}

TEST_F(AppearanceTest, OperatorStylesheetIsSanitisedForSignedInCallersOnly) {
  Answer a = srv_->Get("/api/me/custom-css", *admin_);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(FmServer::Header(a, "Cache-Control"), "no-store");
  json j = json::parse(a.body);
  EXPECT_TRUE(j["enabled"].get<bool>());
  std::string css = j["css"];
  EXPECT_EQ(css.find("@import"), std::string::npos) << css;
  EXPECT_EQ(css.find("e.test"), std::string::npos) << css;
  EXPECT_NE(css.find("body{background:url(\"data:,\")}"), std::string::npos) << css;
  EXPECT_EQ(tavmo::base::ToLower(css).find("expression("), std::string::npos) << css;
  EXPECT_NE(css.find("p{width:none}"), std::string::npos) << css;
  EXPECT_NE(css.find("@scope (:root) to (.fe-css-immune) {"), std::string::npos) << css;
  EXPECT_EQ(srv_->Get("/api/me/custom-css").status, 401);
}

TEST_F(AppearanceTest, SharePagesCarryTheAccentTheDefaultThemeAndAnEscapedName) {
  std::string page = sharePage();
  EXPECT_NE(page.find("--px-accent-hover:#275bc7"), std::string::npos) << page.substr(0, 2000);
  EXPECT_NE(page.find("rgba(47,108,235,0.14)"), std::string::npos);
  EXPECT_NE(page.find("&lt;b&gt;x&lt;/b&gt;"), std::string::npos);
  EXPECT_EQ(page.find("<b>x</b>"), std::string::npos);
  EXPECT_EQ(page.find("--px-bg1"), std::string::npos);  // the built-in default theme adds nothing

  ASSERT_EQ(call("PUT", "/api/admin/themes/ocean", oceanDoc()).status, 200);
  srv_->Restart({settingRow("branding.accent", "#ffffff"), settingRow("ui.default_theme", "custom:ocean")});
  *admin_ = srv_->SignIn("admin");
  page = sharePage();
  EXPECT_NE(page.find("--px-on-accent:#15171c"), std::string::npos) << page.substr(0, 2000);
  EXPECT_NE(page.find("<style>:root{--px-bg1:#101820;"), std::string::npos) << page.substr(0, 2000);
  Answer appearance = srv_->Get("/api/appearance");
  EXPECT_EQ(json::parse(appearance.body)["default_theme_id"], "custom:ocean");

  // Removing the default theme puts the built-in one back.
  ASSERT_EQ(call("DELETE", "/api/admin/themes/ocean").status, 200);
  EXPECT_EQ(json::parse(srv_->Get("/api/appearance").body)["default_theme_id"], "default");
  EXPECT_EQ(srv_->SQL("SELECT value FROM settings WHERE setting_key = 'ui.default_theme'"), "default");
}

}  // namespace
