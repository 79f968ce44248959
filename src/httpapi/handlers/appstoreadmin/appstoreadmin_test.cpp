// The store administration's guard, failure answer and request helpers,
// on handlers built over a store service whose state is in memory. The
// routes against a real store and the executable are in
// tests/app_store_admin_test.cpp.
#include "httpapi/handlers/appstoreadmin/appstoreadmin.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "content/appstore/error.h"
#include "content/appstore/state_testkit.h"
#include "edge/srvtext/srvtext.h"
#include "kit/tenant/tenant.h"
#include "lib/http/recorder.h"
#include "lib/http/request.h"
#include "signin/auth/token.h"
#include "signin/auth/user.h"

namespace tavmo::handlers::appstoreadmin {
namespace {

using nlohmann::json;

struct answer {
  int status;
  json body;
};

class AppStoreAdmin : public ::testing::Test {
 protected:
  void SetUp() override {
    state = std::make_shared<appstore::MemoryState>();
    appstore::Options o;
    o.Store = state;
    o.Client = appstore::NewClient(false, "tavmo/test");
    h.Svc = appstore::New(std::move(o));
    admin.ID = 1;
    admin.Email = "root@store.test";
    admin.DisplayName = "Root";
    admin.Role = "admin";
  }

  http::Request request(const std::string& method, const std::string& target, std::string body = "") {
    http::Request r = http::NewRequest(method, target, std::move(body));
    r.remote_addr = "127.0.0.1:40000";
    r.host = "files.example:8080";
    r.SetContext(auth::WithUser(r.Context(), admin));
    return r;
  }
  answer serve(void (AppStore::*route)(http::ResponseWriter&, http::Request&) const, http::Request r) {
    http::ResponseRecorder rec;
    (h.*route)(rec, r);
    return {rec.code, json::parse(rec.body, nullptr, false)};
  }

  std::shared_ptr<appstore::MemoryState> state;
  AppStore h;
  model::User admin;
};

using Route = void (AppStore::*)(http::ResponseWriter&, http::Request&) const;

TEST_F(AppStoreAdmin, EveryRouteIsGuarded) {
  struct routeCase {
    Route route;
    std::string method, target, body, what;
  } routes[] = {
      {&AppStore::ListStores, "GET", "/stores", "", "listing the trusted stores"},
      {&AppStore::TrustStore, "POST", "/stores", R"({"store":"https://store.example","fingerprints":["x"]})",
       "trusting a store"},
      {&AppStore::UntrustStore, "DELETE", "/stores?store=https://store.example", "", "removing a trusted store"},
      {&AppStore::Intent, "POST", "/store-intent", R"({"store":"https://store.example","token":"t"})",
       "installing an app from a store"},
      {&AppStore::Install, "POST", "/store-intent/install", R"({"handle":"h"})", "installing an app from a store"},
      {&AppStore::Cancel, "POST", "/store-intent/cancel", R"({"handle":"h"})", "cancelling a store install"},
  };
  state->rows["trust:https://store.example"] = R"({"origin":"https://store.example","source":"admin","keys":[]})";
  const auto before = state->rows;
  for (const routeCase& rc : routes) {
    SCOPED_TRACE(rc.what);
    // An API token, even an administrator's.
    {
      http::Request r = request(rc.method, rc.target, rc.body);
      auto token = std::make_shared<model::APIToken>();
      token->ID = 9;
      token->UserID = admin.ID;
      r.SetContext(auth::WithToken(r.Context(), token));
      answer a = serve(rc.route, std::move(r));
      EXPECT_EQ(a.status, 403);
      EXPECT_EQ(a.body["error"], "session_required");
      EXPECT_EQ(a.body["detail"], rc.what);
      EXPECT_EQ(a.body["message"], srvtext::Text("en", "server.error.admin_session_required"));
    }
    // An administrator of a customer tenant.
    {
      http::Request r = request(rc.method, rc.target, rc.body);
      tenant::Scope scope;
      scope.ProviderID = 7;
      scope.Slug = "acme";
      r.SetContext(tenant::WithScope(r.Context(), scope));
      answer a = serve(rc.route, std::move(r));
      EXPECT_EQ(a.status, 403);
      EXPECT_EQ(a.body["error"], "supertenant_only");
      EXPECT_EQ(a.body["detail"], "app plugins are managed by the platform operator");
    }
    // Apps turned off: no service.
    {
      AppStore off;
      off.DisabledReason = "";
      http::Request r = request(rc.method, rc.target, rc.body);
      http::ResponseRecorder rec;
      (off.*rc.route)(rec, r);
      json body = json::parse(rec.body, nullptr, false);
      EXPECT_EQ(rec.code, 503);
      EXPECT_EQ(body["error"], "app_plugins_disabled");
      EXPECT_EQ(body["message"], "Apps are turned off on this server.");
      EXPECT_EQ(body["detail"], "app plugins are disabled on this instance (TAVMO_APP_PLUGINS_DISABLED)");
    }
  }
  EXPECT_EQ(state->rows, before);
  EXPECT_EQ(state->audits.size(), 0u);
}

TEST_F(AppStoreAdmin, RefusalsBeforeAnyStoreIsAsked) {
  struct refusal {
    std::string name;
    Route route;
    std::string method, target, body;
    bool demo;
    int status;
    std::string error, message;
  } cases[] = {
      {"demo, before the body is read", &AppStore::TrustStore, "POST", "/stores", "not json", true, 403,
       "demo_refused", "A public demo connects to no app store and trusts none."},
      {"no fingerprints", &AppStore::TrustStore, "POST", "/stores",
       R"({"store":"https://store.example","fingerprints":[]})", false, 400, "bad_request",
       "Name the keys you were shown (their fingerprints) to trust a store."},
      {"fingerprints absent", &AppStore::TrustStore, "POST", "/stores", R"({"store":"https://store.example"})",
       false, 400, "bad_request", "Name the keys you were shown (their fingerprints) to trust a store."},
      {"a body over 64 KiB", &AppStore::TrustStore, "POST", "/stores",
       R"({"store":"https://store.example","fingerprints":[")" + std::string(65536, 'a') + "\"]}", false, 400,
       "bad_json", "The request could not be read: its body is not valid JSON, or a field has the wrong type."},
      {"a fingerprint that is no text", &AppStore::TrustStore, "POST", "/stores",
       R"({"store":"https://store.example","fingerprints":[1]})", false, 400, "bad_json",
       "The request could not be read: its body is not valid JSON, or a field has the wrong type."},
      {"a store that is no address", &AppStore::TrustStore, "POST", "/stores",
       R"({"store":"ftp://store.example","fingerprints":["x"]})", false, 400, "store_invalid",
       "That is not a store address tavmo talks to: a store is reached over https at a public address."},
      {"removal without a store", &AppStore::UntrustStore, "DELETE", "/stores", "", false, 400, "store_invalid",
       "That is not a store address tavmo talks to: a store is reached over https at a public address."},
      {"a link from no store address", &AppStore::Intent, "POST", "/store-intent",
       R"({"store":"ftp://store.example","token":"tok-12345678"})", false, 400, "store_invalid",
       "That is not a store address tavmo talks to: a store is reached over https at a public address."},
      {"permissions that are no list", &AppStore::Install, "POST", "/store-intent/install",
       R"({"handle":"h","permissions":"settings"})", false, 400, "bad_json",
       "The request could not be read: its body is not valid JSON, or a field has the wrong type."},
      {"associations that are no placements", &AppStore::Install, "POST", "/store-intent/install",
       R"({"handle":"h","associations":[{"ext":7}]})", false, 400, "bad_json",
       "The request could not be read: its body is not valid JSON, or a field has the wrong type."},
      {"an install of no open review", &AppStore::Install, "POST", "/store-intent/install",
       R"({"handle":"0123456789abcdef0123456789abcdef","permissions":[]})", false, 404, "intent_session_unknown",
       "This review is no longer open: it was installed or closed already, or it timed out. Open the store's "
       "install link again."},
      {"a cancel of no open review", &AppStore::Cancel, "POST", "/store-intent/cancel", R"({"handle":""})", false,
       404, "intent_session_unknown",
       "This review is no longer open: it was installed or closed already, or it timed out. Open the store's "
       "install link again."},
      {"removal of a store never trusted", &AppStore::UntrustStore, "DELETE", "/stores?store=https://Store.Example:443",
       "", false, 404, "not_found", "There is nothing to remove: this store is not trusted or connected here."},
  };
  for (const refusal& c : cases) {
    SCOPED_TRACE(c.name);
    h.Demo = c.demo;
    answer a = serve(c.route, request(c.method, c.target, c.body));
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body["error"], c.error);
    EXPECT_EQ(a.body["message"], c.message);
  }
  EXPECT_TRUE(state->rows.empty());
  // The address refusal keeps the store client's reason.
  h.Demo = false;
  answer a = serve(&AppStore::UntrustStore, request("DELETE", "/stores"));
  EXPECT_EQ(a.body["detail"]["reason"], "\"\" is not a store address");
}

TEST_F(AppStoreAdmin, ListAndRemove) {
  answer empty = serve(&AppStore::ListStores, request("GET", "/stores"));
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, json({{"stores", json::array()}}));
  state->rows["trust:https://store.example"] =
      R"({"origin":"https://store.example","source":"admin","approved_by_name":"root@store.test",)"
      R"("approved_at":"2026-12-01T10:00:00Z","keys":[{"id":"k1","use":"index","ed25519":")" +
      std::string(64, 'a') + R"("}]})";
  answer listed = serve(&AppStore::ListStores, request("GET", "/stores"));
  ASSERT_EQ(listed.body["stores"].size(), 1u) << listed.body;
  EXPECT_EQ(listed.body["stores"][0]["origin"], "https://store.example");
  EXPECT_EQ(listed.body["stores"][0]["approved_by_name"], "root@store.test");
  EXPECT_EQ(listed.body["stores"][0]["keys"][0]["id"], "k1");
  answer gone = serve(&AppStore::UntrustStore, request("DELETE", "/stores?store=HTTPS://store.example/"));
  EXPECT_EQ(gone.status, 204);
  EXPECT_TRUE(state->rows.empty());
  EXPECT_EQ(state->audits.size(), 1u);
}

TEST_F(AppStoreAdmin, EveryStoreCodeHasItsStatusAndSentences) {
  for (const StoreStatus& s : kStoreStatuses) {
    SCOPED_TRACE(std::string(s.code));
    EXPECT_EQ(storeStatus(s.code), s.status);
    std::string key = "server.store." + std::string(s.code);
    ASSERT_TRUE(srvtext::BuiltinPack("en")->contains(key));
    ASSERT_TRUE(srvtext::BuiltinPack("tr")->contains(key));
  }
  for (std::string_view code : {"intent_invalid", "intent_wrong_instance", "store_invalid",
                                "store_connect_code_invalid", "something_new"}) {
    EXPECT_EQ(storeStatus(code), 400) << code;
  }
  EXPECT_EQ(storeStatus("store_unreachable"), 502);
  EXPECT_EQ(storeStatus("store_not_allowed"), 403);
}

TEST_F(AppStoreAdmin, StoreFailuresAreSentencesInTheCallersLanguage) {
  auto failWith = [&](const base::Error& err, const std::string& lang) {
    http::Request r = request("GET", "/stores");
    r.header.Set("Accept-Language", lang);
    http::ResponseRecorder rec;
    storeFail(rec, r, err);
    return answer{rec.code, json::parse(rec.body, nullptr, false)};
  };
  appstore::Error changed{"store_key_changed", "this store's keys changed", {}};
  changed.Detail["fingerprints"] = R"(["index:k1:ab"])";
  changed.Detail["store"] = R"("https://store.example")";
  answer tr = failWith(appstore::StoreError(changed), "tr");
  EXPECT_EQ(tr.status, 409);
  EXPECT_EQ(tr.body["error"], "store_key_changed");
  EXPECT_EQ(tr.body["message"], srvtext::Text("tr", "server.store.store_key_changed"));
  EXPECT_EQ(tr.body["detail"]["fingerprints"], json::array({"index:k1:ab"}));
  EXPECT_EQ(tr.body["detail"]["reason"], "this store's keys changed");

  // A configured store says who decides, with the store's name filled in.
  appstore::Error configured{"store_invalid", "https://store.example is trusted by configuration", {}};
  configured.Detail["store"] = R"("https://store.example")";
  configured.Detail["configured"] = "true";
  answer en = failWith(appstore::StoreError(configured), "en");
  EXPECT_EQ(en.status, 400);
  EXPECT_TRUE(en.body["message"].get<std::string>().starts_with(
      "https://store.example is trusted by configuration (TAVMO_APP_STORE_URLS); its keys are TAVMO_APP_STORE_KEYS"))
      << en.body;

  // The store screen's settings are refused with the sentence of the rule
  // they broke, not the code's general one.
  struct viewCase {
    appstore::ViewSettings v;
    std::string lang, message;
    int status;
  } views[] = {
      {{}, "en", "Choose who sees the store screen: everyone, some roles or the members of some groups.", 400},
      {{}, "en", "https://gone.example is not a trusted store: trust it first (Apps, Trusted stores).", 409},
      {{}, "tr", "\"owner\" bir rol değil: mağaza ekranı yöneticilere, kullanıcılara ve izleyicilere gösterilebilir.",
       400},
      {{}, "en", "Name at least one group, or show the screen to everyone.", 400},
  };
  views[0].v.Audience = "friends";
  views[1].v.Stores = {"https://gone.example"};
  views[2].v.Roles = {"owner"};
  views[3].v.Enabled = true;
  views[3].v.Stores = {"https://store.example"};
  views[3].v.Audience = "groups";
  views[3].v.Groups = {0};
  for (viewCase& c : views) {
    auto st = c.v.Normalize({"https://store.example"});
    ASSERT_FALSE(st);
    answer a = failWith(st.error(), c.lang);
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_EQ(a.body["message"], c.message) << a.body;
  }

  // A code the catalogue does not word goes out with its own message.
  answer plain = failWith(appstore::StoreError("store_strange", "something odd"), "en");
  EXPECT_EQ(plain.status, 400);
  EXPECT_EQ(plain.body, json({{"error", "store_strange"}, {"message", "something odd"}}));

  answer other = failWith(base::Error("disk on fire"), "en");
  EXPECT_EQ(other.status, 500);
  EXPECT_EQ(other.body["error"], "internal_error");
  EXPECT_EQ(other.body["detail"], "disk on fire");
}

TEST_F(AppStoreAdmin, TheInstancesOrigin) {
  struct Case {
    std::string name, public_url, remote, proto;
    bool tls;
    std::string want, error;
  } cases[] = {
      {"the configured address", "https://Files.Example/tavmo/", "127.0.0.1:1", "", false, "https://files.example",
       ""},
      {"a configured address of another scheme", "ftp://files.example", "127.0.0.1:1", "", false, "",
       "intent_wrong_instance"},
      {"over TLS", "", "203.0.113.9:1", "", true, "https://files.example:8080", ""},
      {"a trusted proxy says HTTPS", "", "127.0.0.1:1", "HTTPS", false, "https://files.example:8080", ""},
      {"a client that is no proxy says https", "", "203.0.113.9:1", "https", false, "http://files.example:8080", ""},
      {"plain", "", "127.0.0.1:1", "", false, "http://files.example:8080", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    h.PublicURL = c.public_url;
    http::Request r = request("GET", "/stores");
    r.remote_addr = c.remote;
    r.tls = c.tls;
    if (!c.proto.empty()) r.header.Set("X-Forwarded-Proto", c.proto);
    auto got = h.instance(r);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.want);
      continue;
    }
    ASSERT_FALSE(got);
    const appstore::Error* e = appstore::AsStoreError(got.error());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Code, c.error);
    EXPECT_EQ(e->Detail.at("public_url_invalid"), "true");
    // Answered as the refusal of a link, with the sentence for it.
    http::ResponseRecorder rec;
    storeFail(rec, r, got.error());
    EXPECT_EQ(rec.code, 400);
    EXPECT_EQ(json::parse(rec.body)["detail"]["public_url_invalid"], true);
  }
  // A request without a usable host gives no origin, and no error.
  h.PublicURL.clear();
  http::Request r = request("GET", "/stores");
  r.host = "";
  EXPECT_EQ(h.instance(r).value(), "");
}

// Where an installed app came from, and whether a link may install over
// it: the same repository in any case, under no store or the same one, and
// only to a newer semantic version.
TEST_F(AppStoreAdmin, InstalledAppsAndTheLinksThatMeetThem) {
  struct sourceCase {
    std::string kind, url, repo;
  } sources[] = {
      {"github", "https://github.com/acme/echo@v1.0.0", "acme/echo"},
      {"github", "https://github.com/Acme/Echo", "Acme/Echo"},
      {"url", "https://files.example/echo/tavmo-app.json", ""},
      {"github", "https://elsewhere.example/acme/echo@v1", ""},
      {"upload", "", ""},
  };
  for (const sourceCase& c : sources) {
    installedSource got = sourceFrom("https://store.example", c.kind, c.url, "1.0.0");
    EXPECT_EQ(got.Repo, c.repo) << c.url;
    EXPECT_EQ(got.Store, "https://store.example");
    EXPECT_EQ(got.SourceURL, c.url);
    EXPECT_EQ(got.Version, "1.0.0");
  }
  EXPECT_EQ(json::parse(nlohmann::ordered_json(sourceFrom("", "upload", "", "2.0.0")).dump()),
            json({{"store", ""}, {"repo", ""}, {"version", "2.0.0"}}));

  appstore::Intent link;
  link.App = "echo";
  link.Repo = "acme/echo";
  link.Version = "1.2.0";
  const std::string S = "https://store.example";
  struct judgeCase {
    std::string name;
    installedSource installed;
    std::string version;  // the link's
    std::string error;    // "" for an upgrade
    std::string message;
  } cases[] = {
      {"straight from the repository", {"", "ACME/Echo", "1.0.0", "https://github.com/ACME/Echo@v1.0.0"}, "1.2.0", "", ""},
      {"the same store", {S, "acme/echo", "1.0.0", ""}, "1.2.0", "", ""},
      {"an upload", {"", "", "1.0.0", ""}, "1.2.0", "store_source_changed",
       "echo is installed from an upload or an address; this link installs it from acme/echo through " + S +
           ". A store link does not move an app to another store or repository: remove the installed app first."},
      {"an address", {"", "", "1.0.0", "https://files.example/m.json"}, "1.2.0", "store_source_changed",
       "echo is installed from https://files.example/m.json; this link installs it from acme/echo through " + S +
           ". A store link does not move an app to another store or repository: remove the installed app first."},
      {"another repository", {"", "fork/echo", "1.0.0", ""}, "1.2.0", "store_source_changed",
       "echo is installed from fork/echo; this link installs it from acme/echo through " + S +
           ". A store link does not move an app to another store or repository: remove the installed app first."},
      {"another store", {"https://other.example", "acme/echo", "1.0.0", ""}, "1.2.0", "store_source_changed",
       "echo is installed from acme/echo through https://other.example; this link installs it from acme/echo "
       "through " + S + ". A store link does not move an app to another store or repository: remove the installed "
       "app first."},
      {"the same version", {S, "acme/echo", "1.2.0", ""}, "1.2.0", "intent_version_rollback",
       "echo 1.2.0 is installed; the link is for 1.2.0, which is not newer. A store link installs or upgrades, "
       "never goes back."},
      {"an older version", {S, "acme/echo", "1.10.0", ""}, "1.9.0", "intent_version_rollback",
       "echo 1.10.0 is installed; the link is for 1.9.0, which is not newer. A store link installs or upgrades, "
       "never goes back."},
      {"not a semantic version", {S, "acme/echo", "1.0.0", ""}, "tuesday", "intent_version_rollback",
       "echo 1.0.0 is installed; the link is for tuesday, which is not newer. A store link installs or upgrades, "
       "never goes back."},
      {"a pre-release of the installed one", {S, "acme/echo", "1.2.0", ""}, "1.2.0-rc.1", "intent_version_rollback",
       "echo 1.2.0 is installed; the link is for 1.2.0-rc.1, which is not newer. A store link installs or upgrades, "
       "never goes back."},
  };
  for (const judgeCase& c : cases) {
    SCOPED_TRACE(c.name);
    link.Version = c.version;
    base::Status st = judgeInstalled(c.installed, S, link);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().message();
      continue;
    }
    ASSERT_FALSE(st);
    const appstore::Error* e = appstore::AsStoreError(st.error());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Code, c.error);
    EXPECT_EQ(e->Message, c.message);
    EXPECT_EQ(e->Detail.at("kind"), "\"app\"");
  }
}

// The refusals of a link as the page shows them: a moved tag names the
// commit, other pins name their fields, and a link that would move an app
// says where it is and where the link comes from, in the caller's language.
TEST_F(AppStoreAdmin, LinkRefusalsAreSentences) {
  auto failWith = [&](const base::Error& err, const std::string& lang) {
    http::Request r = request("POST", "/store-intent");
    r.header.Set("Accept-Language", lang);
    http::ResponseRecorder rec;
    storeFail(rec, r, err);
    return answer{rec.code, json::parse(rec.body, nullptr, false)};
  };
  appstore::Intent link;
  link.App = "echo";
  link.Repo = "acme/echo";
  link.Version = "1.2.0";
  link.Kind = "app";
  appstore::Source src;
  src.Name = "echo";
  src.Version = "1.3.0";
  src.DeclaredPermissions = {"settings"};
  auto pins = appstore::ComparePins(link, src);
  ASSERT_FALSE(pins);
  answer fields = failWith(withStoreKind(pins.error(), ""), "en");
  EXPECT_EQ(fields.status, 409);
  EXPECT_EQ(fields.body["message"],
            "What the app's repository serves is not what the store approved (version, permissions). Nothing was "
            "installed.");
  EXPECT_EQ(fields.body["detail"]["kind"], "app");
  EXPECT_EQ(fields.body["detail"]["mismatches"][0]["field"], "version");

  appstore::Error moved{"intent_pin_mismatch", "the tag v1.2.0 no longer serves the manifest of the commit", {}};
  moved.Detail["mismatches"] = R"([{"field":"commit","link":"v1.2.0@abc","source":"the tag's manifest is sha256 ff"}])";
  answer commit = failWith(appstore::StoreError(moved), "tr");
  EXPECT_EQ(commit.body["message"], srvtext::Text("tr", "server.store.intent_pin_mismatch_commit", {{"fields", "commit"}}));
  EXPECT_EQ(commit.body["detail"]["reason"], moved.Message);

  base::Status changed = judgeInstalled({"", "", "1.0.0", ""}, "https://store.example", link);
  ASSERT_FALSE(changed);
  answer en = failWith(changed.error(), "en");
  EXPECT_EQ(en.status, 409);
  EXPECT_EQ(en.body["message"],
            "Version 1.0.0 is installed from an upload or an address, without a store (-); this link comes from the "
            "store https://store.example (acme/echo). A store link never moves an app to another store or "
            "repository: remove the installed app first (this deletes its settings and what it kept), then open the "
            "link again.");
  EXPECT_EQ(en.body["detail"]["installed"], json({{"store", ""}, {"repo", ""}, {"version", "1.0.0"}}));
  EXPECT_EQ(en.body["detail"]["link"],
            json({{"store", "https://store.example"}, {"repo", "acme/echo"}, {"version", "1.2.0"}}));
  EXPECT_NE(en.body["detail"]["reason"].get<std::string>().find("an upload or an address"), std::string::npos);
  answer tr = failWith(changed.error(), "tr");
  EXPECT_NE(tr.body["message"].get<std::string>().find("1.0.0 sürümü"), std::string::npos) << tr.body;

  // An intent view keeps whole seconds in UTC.
  link.TokenID = "t1";
  link.Store = "https://store.example";
  link.Ref = "v1.2.0";
  link.ExpiresAt = base::Time(std::chrono::sys_days(std::chrono::year{2027} / 1 / 2)) + std::chrono::milliseconds(1500);
  json view = json::parse(viewOfIntent(link).dump());
  EXPECT_EQ(view["expires_at"], "2027-01-02T00:00:01Z");
  EXPECT_FALSE(view.contains("commit"));
}

}  // namespace
}  // namespace tavmo::handlers::appstoreadmin
