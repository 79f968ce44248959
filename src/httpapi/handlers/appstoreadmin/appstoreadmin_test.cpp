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

}  // namespace
}  // namespace tavmo::handlers::appstoreadmin
