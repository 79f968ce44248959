// The panel search over stand-in list endpoints, its guards and the
// remembered searches on a real catalogue.
#include "httpapi/handlers/panelsearch/panelsearch.h"

#include "httpapi/handlers/kit/route_guards.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "signin/auth/token.h"
#include "signin/auth/user.h"
#include "base/io.h"
#include "catalogue/db/sqlstore/store_fixture.h"
#include "lib/http/recorder.h"
#include "access/perm/resolve.h"
#include "catalogue/db/store.h"

namespace tavmo::handlers::panelsearch {
namespace {

// Grants the listed permission keys to every caller.
class panelKeysACL final : public kit::ACLResolver {
 public:
  explicit panelKeysACL(std::vector<std::string> keys) : keys_(std::move(keys)) {}
  base::Result<kit::SetPtr> LoadSet(const base::Context&, const model::User*, const model::Storage&) override {
    return base::Fail(base::Errorf("not used"));
  }
  base::Result<std::optional<perm::Result>> Perms(const base::Context&, const model::User*) override {
    perm::Result r;
    for (const auto& k : keys_) r.Allowed = r.Allowed.With(k);
    return std::optional<perm::Result>(r);
  }
  base::Result<std::optional<perm::Result>> PermsPreview(const base::Context& ctx, const model::User* u,
                                                         const std::function<void(perm::Input&)>&) override {
    return Perms(ctx, u);
  }
  kit::SetPtr Locks(const base::Context&, int64_t) override { return nullptr; }

 private:
  std::vector<std::string> keys_;
};

// A list endpoint answering body; it records the query and method it saw.
struct panelDoor {
  std::string body;
  std::string seenQuery, seenMethod;
  int64_t seenLength = -1;
  http::Handler H() {
    return [this](http::ResponseWriter& w, http::Request& r) {
      seenQuery = r.url.raw_query;
      seenMethod = r.method;
      seenLength = r.content_length;
      w.Header().Set("Content-Type", "application/json");
      (void)w.Write(body);
    };
  }
};

class PanelSearchTest : public db::sqlstore::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    users.body = R"([{"id":1,"email":"ann@x.test","username":"annie","display_name":" Ann Sales "},
                     {"id":2,"email":"bob@x.test","username":"","display_name":""}])";
    groups.body = R"({"groups":[{"id":10,"name":"Office","description":"sales and tech","directory_name":""},
                                {"id":11,"name":"Sales Team","description":"","directory_name":"cn=sales"},
                                {"id":12,"name":"Sales","description":"no match here","directory_name":""}]})";
    shares.body = R"({"items":[{"share":{"id":5},"node_path":"/","storage_name":"Archive","creator_name":"sal"},
                               {"node_path":"/x","storage_name":"Skipped"},
                               {"share":{"id":6},"node_path":"/docs/sales.pdf","storage_name":"Main"}]})";
    apps.body = R"({"plugins":[{"name":"salesboard","label":{"en":"Sales Board","de":"Verkauf"},"description":{"en":"Charts"}}]})";
    actions.body = R"({"actions":[{"plugin":"salesboard","id":"export","label":{"en":"Export sales"}}]})";
    storages.body = R"([{"id":3,"name":"Sales Drive","driver":"local"}])";
    keys.body = R"({"tokens":[{"id":9,"label":"sales bot","usernames":"ann,bob"}]})";
    set.Set("Users.List", users.H());
    set.Set("GroupsAdmin.List", groups.H());
    set.Set("SharesAdmin.List", shares.H());
    set.Set("AppPluginsAdmin.List", apps.H());
    set.Set("AppPlugins.Actions", actions.H());
    set.Set("Storages.List", storages.H());
    set.Set("AITokens.List", keys.H());
  }

  std::shared_ptr<PanelSearch> Panel(std::vector<std::string> keys = {}) {
    auto p = NewPanelSearch(store, std::make_shared<panelKeysACL>(std::move(keys)));
    RegisterPanelSearch(set, p);
    return p;
  }
  static model::User Caller(std::string role, int64_t id = 1) {
    model::User u;
    u.ID = id;
    u.Role = std::move(role);
    return u;
  }
  http::ResponseRecorder Serve(const http::Handler& h, std::string method, std::string target,
                               std::optional<model::User> user, std::string body = {}, bool token = false,
                               std::string id = {}) {
    http::Request r;
    r.method = std::move(method);
    auto q = target.find('?');
    r.url.path = target.substr(0, q);
    if (q != std::string::npos) r.url.raw_query = target.substr(q + 1);
    r.content_length = static_cast<int64_t>(body.size());
    r.SetBody(std::make_shared<base::StringReader>(body));
    base::Context ctx = base::Background();
    if (user) ctx = auth::WithUser(ctx, *user);
    if (token) ctx = auth::WithToken(ctx, std::make_shared<model::APIToken>());
    if (!id.empty()) r.SetPathValue("id", id);
    r.SetContext(ctx);
    return http::Serve(h, std::move(r));
  }
  nlohmann::json Search(PanelSearch& p, std::string query, std::optional<model::User> user = Caller("admin")) {
    auto rec = Serve([&p](http::ResponseWriter& w, http::Request& r) { p.Search(w, r); }, "GET",
                     "/api/admin/panel-search?" + query, user);
    EXPECT_EQ(rec.code, 200) << rec.body;
    return nlohmann::json::parse(rec.body);
  }
  static std::vector<std::string> Field(const nlohmann::json& results, std::string_view key) {
    std::vector<std::string> out;
    for (const auto& h : results) out.push_back(h.value(std::string(key), ""));
    return out;
  }

  routes::HandlerSet set;
  panelDoor users, groups, shares, apps, actions, storages, keys;
};

TEST_F(PanelSearchTest, ScoresAndOrdersHitsPerSource) {
  auto p = Panel();
  auto j = Search(*p, "q=sal%20te&kinds=group");
  EXPECT_EQ(j["searched"], nlohmann::json::array({"group"}));
  // "Sales Team" 3 + 2; "Office" (description "sales and tech") 1 + 1;
  // "Sales" lacks "te" anywhere.
  EXPECT_EQ(Field(j["results"], "label"), (std::vector<std::string>{"Sales Team", "Office"}));
  EXPECT_EQ(j["results"][0]["terms"], nlohmann::json::array({"cn=sales"}));

  j = Search(*p, "q=sal");
  EXPECT_EQ(j["searched"], nlohmann::json::array({"user", "group", "share", "app", "storage", "key"}));
  // Every source, in order, best first within each; the share on a
  // storage root is labelled by the storage (found by its creator's name).
  EXPECT_EQ(Field(j["results"], "id"),
            (std::vector<std::string>{"1", "11", "12", "10", "6", "5", "salesboard", "salesboard/export", "3", "9"}));
  EXPECT_EQ(j["results"][0]["label"], "Ann Sales");
  EXPECT_EQ(j["results"][4]["label"], "sales.pdf");
  EXPECT_EQ(j["results"][4]["detail"], "Main/docs/sales.pdf");
  EXPECT_EQ(j["results"][5]["label"], "Archive");
  EXPECT_EQ(j["results"][6]["labels"]["de"], "Verkauf");
  EXPECT_EQ(j["results"][9]["detail"], "ann, bob");
  // The doors saw GET, no body and their fixed query only.
  EXPECT_EQ(shares.seenQuery, "limit=500");
  EXPECT_EQ(storages.seenQuery, "stats=none");
  EXPECT_EQ(users.seenQuery, "");
  EXPECT_EQ(users.seenMethod, "GET");
  EXPECT_EQ(users.seenLength, 0);
}

TEST_F(PanelSearchTest, QueryLimitAndKinds) {
  auto p = Panel();
  struct Case {
    std::string query;
    std::vector<std::string> searched;
    size_t groups;  // group hits
  } cases[] = {
      {"q=s&kinds=user,%20storage", {"user", "storage"}, 0},
      {"q=s&kinds=group&limit=2", {"group"}, 2},
      {"q=s&kinds=group&limit=0", {"group"}, 3},
      {"q=s&kinds=group&limit=x", {"group"}, 3},
      {"q=%20%20&kinds=group", {}, 0},
  };
  for (const auto& c : cases) {
    auto j = Search(*p, c.query);
    EXPECT_EQ(j["searched"], nlohmann::json(c.searched)) << c.query;
    size_t n = 0;
    for (const auto& h : j["results"]) n += h["kind"] == "group";
    EXPECT_EQ(n, c.groups) << c.query;
  }
  std::string q200(200, 'a'), q201(201, 'a');
  auto long200 = Serve([&](http::ResponseWriter& w, http::Request& r) { p->Search(w, r); }, "GET",
                       "/?q=" + q200, Caller("admin"));
  EXPECT_EQ(long200.code, 200);
  auto long201 = Serve([&](http::ResponseWriter& w, http::Request& r) { p->Search(w, r); }, "GET",
                       "/?q=" + q201, Caller("admin"));
  EXPECT_EQ(long201.code, 400);
  EXPECT_EQ(nlohmann::json::parse(long201.body)["error"], "query_too_long");
}

TEST_F(PanelSearchTest, DelegatedCallerSearchesOnlyWhatItMayList) {
  auto p = Panel({"admin.shares"});
  auto j = Search(*p, "q=sal", Caller("user"));
  EXPECT_EQ(j["searched"], nlohmann::json::array({"share"}));
  for (const auto& h : j["results"]) EXPECT_EQ(h["kind"], "share");
}

TEST_F(PanelSearchTest, Guards) {
  auto ok = [](http::ResponseWriter& w, http::Request&) { w.WriteHeader(204); };
  auto audit = Panel({"admin.audit"});
  auto none = NewPanelSearch(store, std::make_shared<panelKeysACL>(std::vector<std::string>{}));
  auto noACL = NewPanelSearch(store, nullptr);
  struct Case {
    const char* name;
    http::Handler h;
    std::optional<model::User> user;
    bool token;
    int status;
    std::string error;
  } cases[] = {
      {"panel: admin", none->RequirePanel()(ok), Caller("admin"), false, 204, ""},
      {"panel: anonymous", none->RequirePanel()(ok), std::nullopt, false, 401, "unauthorized"},
      {"panel: token", audit->RequirePanel()(ok), Caller("user"), true, 403, "forbidden"},
      {"panel: no resolver", noACL->RequirePanel()(ok), Caller("user"), false, 403, "forbidden"},
      {"panel: no key", none->RequirePanel()(ok), Caller("user"), false, 403, "forbidden"},
      {"panel: admin.audit", audit->RequirePanel()(ok), Caller("user"), false, 204, ""},
      {"delegated: token", kit::RequireAdminPermission(audit->ACL, "admin.audit")(ok), Caller("user"), true, 403,
       "delegated administration is available to a signed-in session only, not to an API token"},
      {"delegated: anonymous", RequireAdminPermission(audit->ACL, "admin.audit")(ok), std::nullopt, false, 401,
       "unauthorized"},
      {"delegated: held", RequireAdminPermission(audit->ACL, "admin.audit")(ok), Caller("user"), false, 204, ""},
      {"delegated: not held", RequireAdminPermission(audit->ACL, "admin.users")(ok), Caller("user"), false, 403, ""},
      {"delegated: no resolver", kit::RequireAdminPermission(nullptr, "admin.users")(ok), Caller("user"), false, 403,
       "forbidden"},
  };
  for (const auto& c : cases) {
    auto rec = Serve(c.h, "GET", "/", c.user, {}, c.token);
    EXPECT_EQ(rec.code, c.status) << c.name << ": " << rec.body;
    if (!c.error.empty()) {
      EXPECT_EQ(nlohmann::json::parse(rec.body)["error"], c.error) << c.name;
    }
  }
}

TEST_F(PanelSearchTest, RememberedSearches) {
  auto p = Panel();
  auto ann = store->CreateUser(ctx, "ann@x.test", "", "admin", "en", "").value();
  auto bob = store->CreateUser(ctx, "bob@x.test", "", "admin", "en", "").value();
  auto call = [&](void (PanelSearch::*op)(http::ResponseWriter&, http::Request&) const, std::string method,
                  std::optional<model::User> user, std::string body = {}, std::string id = {}) {
    return Serve([&](http::ResponseWriter& w, http::Request& r) { ((*p).*op)(w, r); }, method, "/", user, body,
                 false, id);
  };
  auto first = call(&PanelSearch::Remember, "POST", ann, R"({"query":"  big   files  "})");
  ASSERT_EQ(first.code, 201) << first.body;
  EXPECT_EQ(nlohmann::json::parse(first.body)["query"], "big files");
  ASSERT_EQ(call(&PanelSearch::Remember, "POST", ann, R"({"query":"other"})").code, 201);
  auto again = call(&PanelSearch::Remember, "POST", ann, R"({"query":"big files"})");
  ASSERT_EQ(again.code, 201);
  auto recent = nlohmann::json::parse(call(&PanelSearch::Recent, "GET", ann).body)["searches"];
  ASSERT_EQ(recent.size(), 2u);
  EXPECT_EQ(recent[0]["query"], "big files");
  EXPECT_EQ(recent[1]["query"], "other");

  struct Refusal {
    std::string body;
    int status;
    std::string error;
  } refusals[] = {{R"({"query":"   "})", 400, "query_required"},
                  {R"({"query":")" + std::string(201, 'a') + R"("})", 400, "query_too_long"},
                  {"not json", 400, "bad_json"}};
  for (const auto& c : refusals) {
    auto rec = call(&PanelSearch::Remember, "POST", ann, c.body);
    EXPECT_EQ(rec.code, c.status) << c.body;
    EXPECT_EQ(nlohmann::json::parse(rec.body)["error"], c.error) << c.body;
  }
  EXPECT_EQ(call(&PanelSearch::Recent, "GET", std::nullopt).code, 401);

  std::string id = std::to_string(nlohmann::json::parse(again.body)["id"].get<int64_t>());
  for (std::string bad : {"0", "abc", "-3"}) {
    auto rec = call(&PanelSearch::Forget, "DELETE", ann, {}, bad);
    EXPECT_EQ(rec.code, 400) << bad;
    EXPECT_EQ(nlohmann::json::parse(rec.body)["error"], "bad id");
  }
  auto foreign = call(&PanelSearch::Forget, "DELETE", bob, {}, id);
  EXPECT_EQ(foreign.code, 404);
  EXPECT_EQ(nlohmann::json::parse(foreign.body)["error"], "not_found");
  EXPECT_EQ(call(&PanelSearch::Forget, "DELETE", ann, {}, id).code, 200);
  EXPECT_EQ(nlohmann::json::parse(call(&PanelSearch::Recent, "GET", ann).body)["searches"].size(), 1u);
  EXPECT_EQ(call(&PanelSearch::Clear, "DELETE", ann).code, 200);
  EXPECT_EQ(nlohmann::json::parse(call(&PanelSearch::Recent, "GET", ann).body)["searches"].size(), 0u);
}

}  // namespace
}  // namespace tavmo::handlers::panelsearch
