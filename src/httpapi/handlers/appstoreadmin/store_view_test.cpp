// The store screen's settings per tenant, the ownership of the groups they
// name, and the gates of the screen people use, on handlers over a store
// service whose state is in memory. The catalogue, icons, requests and
// connections against the test store and the executable are in
// tests/app_store_screen_test.cpp.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "content/appstore/state_testkit.h"
#include "httpapi/handlers/appstoreadmin/appstoreadmin.h"
#include "kit/tenant/tenant.h"
#include "lib/http/recorder.h"
#include "lib/http/request.h"
#include "signin/auth/token.h"
#include "signin/auth/user.h"

namespace tavmo::handlers::appstoreadmin {
namespace {

using nlohmann::json;

constexpr char kShown[] = "https://store.example";

// Groups by id with their tenant; a lookup of another id fails.
class fixedGroups final : public StoreGroups {
 public:
  std::map<int64_t, std::optional<int64_t>> tenants;
  base::Result<model::Group> GetGroup(const base::Context&, int64_t id) override {
    auto it = tenants.find(id);
    if (it == tenants.end()) return base::Fail(base::Error("no such group"));
    model::Group g;
    g.ID = id;
    g.ProviderID = it->second;
    return g;
  }
  base::Result<std::vector<model::GroupMember>> ListUserGroupMemberships(const base::Context&, int64_t) override {
    return std::vector<model::GroupMember>{};
  }
};

struct served {
  int status;
  json body;
};

class StoreScreenSettings : public ::testing::Test {
 protected:
  void SetUp() override {
    state = std::make_shared<appstore::MemoryState>();
    state->rows[std::string("trust:") + kShown] =
        std::string(R"({"origin":")") + kShown + R"(","source":"admin","keys":[]})";
    appstore::Options o;
    o.Store = state;
    o.Client = appstore::NewClient(false, "tavmo/test");
    h.Svc = appstore::New(std::move(o));
    groups = std::make_shared<fixedGroups>();
    groups->tenants = {{5, 12}, {9, 13}, {4, std::nullopt}};
    h.Groups = groups;
    operatorUser.ID = 1;
    operatorUser.Email = "root@store.test";
    operatorUser.Role = "admin";
  }
  http::Request as(const model::User& u, const std::string& method, const std::string& target,
                   std::string body = "") {
    http::Request r = http::NewRequest(method, target, std::move(body));
    r.remote_addr = "127.0.0.1:40000";
    r.host = "files.example";
    r.SetContext(auth::WithUser(r.Context(), u));
    return r;
  }
  static http::Request inTenant(http::Request r, int64_t tenant, bool super = false) {
    tenant::Scope s;
    s.ProviderID = tenant;
    s.IsSupertenant = super;
    r.SetContext(tenant::WithScope(r.Context(), s));
    return r;
  }
  served serve(void (AppStore::*route)(http::ResponseWriter&, http::Request&) const, http::Request r) {
    http::ResponseRecorder rec;
    (h.*route)(rec, r);
    return {rec.code, json::parse(rec.body, nullptr, false)};
  }

  std::shared_ptr<appstore::MemoryState> state;
  std::shared_ptr<fixedGroups> groups;
  AppStore h;
  model::User operatorUser;
};

TEST_F(StoreScreenSettings, TheTenantASettingsRequestMeans) {
  struct Case {
    std::string text;
    std::optional<std::string> key;  // none: refused
  } cases[] = {{"", "t1"}, {"  ", "t1"}, {"12", "t12"}, {"0", std::nullopt}, {"-3", std::nullopt},
               {"acme", std::nullopt}, {"1.5", std::nullopt}, {" 7", std::nullopt}, {"+7", std::nullopt},
               {"99999999999999999999", std::nullopt}};
  for (const Case& c : cases) {
    SCOPED_TRACE("\"" + c.text + "\"");
    auto got = settingsScope(inTenant(as(operatorUser, "GET", "/store-view"), 1, true), c.text);
    ASSERT_EQ(got.has_value(), c.key.has_value());
    if (got) {
      EXPECT_EQ(got->key, *c.key);
      EXPECT_TRUE(got->scoped);
    }
    // Without tenancy the text is ignored.
    auto plain = settingsScope(as(operatorUser, "GET", "/store-view"), c.text);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->key, "default");
    EXPECT_EQ(plain->tenant, 0);
    EXPECT_FALSE(plain->scoped);
  }
  served refused = serve(&AppStore::GetView, inTenant(as(operatorUser, "GET", "/store-view?tenant=-3"), 1, true));
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body["error"], "bad_request");
}

TEST_F(StoreScreenSettings, AFreshInstallAndASave) {
  served fresh = serve(&AppStore::GetView, as(operatorUser, "GET", "/store-view"));
  ASSERT_EQ(fresh.status, 200) << fresh.body;
  EXPECT_EQ(fresh.body["multi_tenant"], false);
  EXPECT_EQ(fresh.body["tenant"], 0);
  EXPECT_EQ(fresh.body["settings"]["enabled"], false);
  EXPECT_EQ(fresh.body["settings"]["audience"], "everyone");
  EXPECT_EQ(fresh.body["settings"]["stores"], json::array());
  EXPECT_EQ(fresh.body["settings"]["roles"], json::array());
  EXPECT_EQ(fresh.body["settings"]["groups"], json::array());
  EXPECT_EQ(fresh.body["stores"],
            json::array({{{"origin", kShown}, {"source", "admin"}, {"connected", false}}}));

  json put{{"settings", {{"enabled", true}, {"stores", {kShown}}, {"audience", "roles"}, {"roles", {"user"}}}}};
  served saved = serve(&AppStore::PutView, as(operatorUser, "PUT", "/store-view", put.dump()));
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(saved.body["settings"]["updated_by_name"], "root@store.test");
  EXPECT_EQ(saved.body["settings"]["roles"], json::array({"user"}));
  EXPECT_TRUE(state->rows.contains("view:default"));
  served read = serve(&AppStore::GetView, as(operatorUser, "GET", "/store-view"));
  EXPECT_EQ(read.body["settings"], saved.body["settings"]);

  // The store client's refusal is worded and stores nothing.
  const auto before = state->rows;
  json untrusted{{"settings", {{"enabled", true}, {"stores", {"https://gone.example"}}}}};
  served refused = serve(&AppStore::PutView, as(operatorUser, "PUT", "/store-view", untrusted.dump()));
  EXPECT_EQ(refused.status, 409) << refused.body;
  EXPECT_EQ(refused.body["error"], "store_trust_required");
  EXPECT_EQ(state->rows, before);
  served typed = serve(&AppStore::PutView, as(operatorUser, "PUT", "/store-view", R"({"settings":{"groups":"5"}})"));
  EXPECT_EQ(typed.status, 400);
  EXPECT_EQ(typed.body["error"], "bad_json");
}

TEST_F(StoreScreenSettings, GroupsMustBeTheTenants) {
  struct Case {
    std::string name;
    std::vector<int64_t> groups;
    std::optional<int64_t> tenant;  // none: no tenancy
    int64_t refused;                // 0: saved
  } cases[] = {
      {"another tenant's group, after one of its own", {5, 9}, 12, 9},
      {"a group that does not exist", {5, 77}, 12, 77},
      {"a group of no tenant in a tenant", {4, 5}, 12, 0},
      {"without tenancy any group", {5, 9}, std::nullopt, 0},
      {"without tenancy a group must still exist", {77}, std::nullopt, 77},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    state->rows.erase("view:t12");
    state->rows.erase("view:default");
    json put{{"tenant", c.tenant ? "12" : ""},
             {"settings", {{"enabled", true}, {"stores", {kShown}}, {"audience", "groups"}, {"groups", c.groups}}}};
    http::Request r = as(operatorUser, "PUT", "/store-view", put.dump());
    if (c.tenant) r = inTenant(std::move(r), 1, true);
    served a = serve(&AppStore::PutView, std::move(r));
    if (c.refused == 0) {
      EXPECT_EQ(a.status, 200) << a.body;
      EXPECT_EQ(a.body["multi_tenant"], c.tenant.has_value());
      EXPECT_EQ(a.body["tenant"], c.tenant.value_or(0));
      EXPECT_TRUE(state->rows.contains(c.tenant ? "view:t12" : "view:default"));
      continue;
    }
    EXPECT_EQ(a.status, 400) << a.body;
    EXPECT_EQ(a.body["error"], "bad_request");
    EXPECT_EQ(a.body["message"], "Group " + std::to_string(c.refused) + " is not a group of this tenant.");
    EXPECT_FALSE(state->rows.contains("view:t12"));
    EXPECT_FALSE(state->rows.contains("view:default"));
  }
}

TEST_F(StoreScreenSettings, ConnectionRefusalsBeforeTheStoreIsAsked) {
  h.Demo = true;
  served demo = serve(&AppStore::Connect, as(operatorUser, "POST", "/stores/connection", "not json"));
  EXPECT_EQ(demo.status, 403);
  EXPECT_EQ(demo.body["error"], "demo");
  EXPECT_EQ(demo.body["message"], "A public demo connects to no app store and trusts none.");
  h.Demo = false;
  served never = serve(&AppStore::Disconnect, as(operatorUser, "DELETE", std::string("/stores/connection?store=") + kShown));
  EXPECT_EQ(never.status, 404);
  EXPECT_EQ(never.body["error"], "not_found");
  served none = serve(&AppStore::GetConnection, as(operatorUser, "GET", std::string("/stores/connection?store=") + kShown));
  EXPECT_EQ(none.status, 200) << none.body;
  EXPECT_EQ(none.body["connected"], false);
  EXPECT_EQ(none.body["store"], kShown);
  auto token = std::make_shared<model::APIToken>();
  token->ID = 3;
  token->UserID = 1;
  http::Request r = as(operatorUser, "POST", "/stores/connection", R"({"store":"https://store.example","code":"x"})");
  r.SetContext(auth::WithToken(r.Context(), token));
  served tokened = serve(&AppStore::Connect, std::move(r));
  EXPECT_EQ(tokened.status, 403);
  EXPECT_EQ(tokened.body["detail"], "connecting a store");
}

TEST_F(StoreScreenSettings, TheScreensGates) {
  model::User bob;
  bob.ID = 2;
  bob.Email = "bob@store.test";
  bob.Role = "user";
  state->rows["view:default"] =
      std::string(R"({"enabled":true,"stores":[")") + kShown + R"("],"audience":"everyone","roles":[],"groups":[]})";
  auto withToken = [&](std::string source, std::string kind) {
    http::Request r = as(bob, "GET", std::string("/catalog?store=") + kShown);
    auto t = std::make_shared<model::APIToken>();
    t->ID = 4;
    t->UserID = bob.ID;
    t->Source = std::move(source);
    t->Kind = std::move(kind);
    r.SetContext(auth::WithToken(r.Context(), t));
    return r;
  };
  // Apps are off on this record (no registry): nobody sees the screen,
  // whatever is stored.
  served status = serve(&AppStore::Status, as(bob, "GET", "/"));
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(status.body, json({{"visible", false}, {"stores", json::array()}}));
  served hidden = serve(&AppStore::UserCatalog, as(bob, "GET", std::string("/catalog?store=") + kShown));
  EXPECT_EQ(hidden.status, 404);
  EXPECT_EQ(hidden.body["error"], "store_screen_hidden");
  served desktop = serve(&AppStore::UserCatalog, withToken("desktop", " user "));
  EXPECT_EQ(desktop.body["error"], "store_screen_hidden") << "a desktop user token is a person";
  for (auto [source, kind] : {std::pair{"desktop", "app"}, std::pair{"", "user"}, std::pair{"web", ""}}) {
    SCOPED_TRACE(std::string(source) + "/" + kind);
    served a = serve(&AppStore::UserCatalog, withToken(source, kind));
    EXPECT_EQ(a.status, 403);
    EXPECT_EQ(a.body["error"], "session_required");
    EXPECT_EQ(a.body["message"],
              "The store screen is a person's: sign in to tavmo in a browser or in the desktop app. An API key "
              "cannot use it.");
    served mine = serve(&AppStore::MyRequests, withToken(source, kind));
    EXPECT_EQ(mine.status, 403);
  }
  http::Request nobody = http::NewRequest("GET", "/requests", "");
  served anon = serve(&AppStore::MyRequests, std::move(nobody));
  EXPECT_EQ(anon.status, 401);
  EXPECT_EQ(anon.body["message"], "Sign in to continue.");
  // No request service: an empty list.
  served empty = serve(&AppStore::MyRequests, as(bob, "GET", "/requests"));
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, json({{"requests", json::array()}}));
}

}  // namespace
}  // namespace tavmo::handlers::appstoreadmin
