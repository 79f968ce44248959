// The encryption policy's endpoints over a real catalogue: the
// administration on single- and multi-tenant installations as platform
// and confined tenant administrators (other tenants' ids are "not found"),
// the file side's answers per item, and filing requests.
#include "httpapi/handlers/e2epolicyapi/e2epolicyapi.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "catalogue/db/sqlstore/store_fixture.h"
#include "catalogue/db/store.h"
#include "catalogue/model/apps.h"
#include "kit/tenant/tenant.h"
#include "lib/http/recorder.h"
#include "lib/http/request.h"
#include "signin/auth/token.h"
#include "signin/auth/user.h"
#include "signin/confine/confine.h"

namespace tavmo::handlers::e2epolicyapi {
namespace {

using Op = void (E2EPolicyAdmin::*)(http::ResponseWriter&, http::Request&) const;
using FileOp = void (E2EPolicyFiles::*)(http::ResponseWriter&, http::Request&) const;

struct Answer {
  int status = 0;
  nlohmann::json body;
};

class E2EPolicyAPITest : public db::sqlstore::StoreTest {
 protected:
  void Build(bool multi) {
    disk = MakeStorage("disk");
    MakeNode(disk.ID, "/docs", "dir");
    MakeNode(disk.ID, "/docs/a.txt");
    MakeNode(disk.ID, "/other", "dir");
    admin = *store->CreateUser(ctx, "a@x.test", "", "admin", "en", "UTC");
    ann = *store->CreateUser(ctx, "ann@x.test", "", "user", "en", "UTC");
    e2epolicy::Options o;
    o.Store = store;
    o.MultiTenant = multi;
    policy = e2epolicy::New(o);
    e2epolicy::RequestsOptions ro;
    ro.Store = store;
    ro.Policy = policy;
    requests = std::make_shared<e2epolicy::Requests>(ro);
    a = std::make_shared<E2EPolicyAdmin>();
    a->Store = store;
    a->Policy = policy;
    a->MultiTenant = multi;
    a->Requests = requests;
    f = std::make_shared<E2EPolicyFiles>();
    f->Store = store;
    f->Policy = policy;
    f->Requests = requests;
  }
  model::Provider Tenant(const std::string& slug, bool platform) {
    model::Provider p;
    p.Slug = slug;
    p.Name = "Tenant " + slug;
    p.IsSupertenant = platform;
    p.Enabled = true;
    auto made = store->CreateProvider(ctx, p);
    EXPECT_TRUE(made) << made.error().message();
    return *made;
  }
  int64_t Pending(std::optional<int64_t> tenant, const std::string& path) {
    model::E2ERequest q;
    q.ProviderID = tenant;
    q.UserID = ann.ID;
    q.Requester = "ann";
    q.StorageID = disk.ID;
    q.Path = path;
    q.Kind = "folder";
    q.Reason = "<b>why</b>";
    q.Status = "pending";
    q.ExpiresAt = base::Now() + std::chrono::hours(24);
    q.CreatedAt = q.UpdatedAt = base::Now();
    auto made = store->CreateE2ERequest(ctx, q);
    EXPECT_TRUE(made) << made.error().message();
    return made->ID;
  }
  static tenant::Scope Scope(int64_t id, bool platform) {
    tenant::Scope s;
    s.ProviderID = id;
    s.IsSupertenant = platform;
    return s;
  }
  // The request of who (none: anonymous) in scope, with path values.
  http::Request Request(const std::string& method, const std::string& target, std::string body,
                        const std::optional<model::User>& who, std::optional<tenant::Scope> scope = std::nullopt,
                        std::vector<std::pair<std::string, std::string>> values = {}) {
    auto r = http::NewRequest(method, target, std::move(body));
    base::Context c = r.Context();
    if (who) c = auth::WithUser(c, *who);
    if (scope) c = tenant::WithScope(c, *scope);
    if (token) c = auth::WithToken(c, token);
    r = r.WithContext(c);
    for (auto& [k, v] : values) r.SetPathValue(k, v);
    return r;
  }
  static Answer Of(const http::ResponseRecorder& rec) {
    return {rec.code, nlohmann::json::parse(rec.body, nullptr, false)};
  }
  Answer Admin(Op op, http::Request r) {
    return Of(http::Serve([&](http::ResponseWriter& w, http::Request& rq) { ((*a).*op)(w, rq); }, std::move(r)));
  }
  Answer Files(FileOp op, http::Request r) {
    return Of(http::Serve([&](http::ResponseWriter& w, http::Request& rq) { ((*f).*op)(w, rq); }, std::move(r)));
  }
  std::string AuditCount(const std::string& action) {
    auto rows = store->ListAuditRecent(ctx, 1000);
    int n = 0;
    if (rows) {
      for (const auto& e : *rows) n += e.Action == action;
    }
    return std::to_string(n);
  }

  model::Storage disk;
  model::User admin, ann;
  std::shared_ptr<e2epolicy::Service> policy;
  std::shared_ptr<e2epolicy::Requests> requests;
  std::shared_ptr<E2EPolicyAdmin> a;
  std::shared_ptr<E2EPolicyFiles> f;
  std::shared_ptr<const model::APIToken> token;
};

TEST_F(E2EPolicyAPITest, MultiTenantAdministrationKeepsTenantsApart) {
  Build(true);
  auto plat = Tenant("root", true), t1 = Tenant("t1", false), t2 = Tenant("t2", false);
  const int64_t none = Pending(std::nullopt, "docs"), ofPlat = Pending(plat.ID, "other"),
                ofT1 = Pending(t1.ID, "docs"), ofT2 = Pending(t2.ID, "docs");
  const auto P = Scope(plat.ID, true), T1 = Scope(t1.ID, false);
  auto id = [](int64_t v) { return std::vector<std::pair<std::string, std::string>>{{"id", std::to_string(v)}}; };

  struct Case {
    const char* name;
    Op op;
    std::string method, body;
    std::optional<tenant::Scope> scope;
    std::vector<std::pair<std::string, std::string>> values;
    int status;
    std::string error;  // "" on success
  } cases[] = {
      {"tenant list, confined", &E2EPolicyAdmin::Tenants, "GET", "", T1, {}, 403, "supertenant_only"},
      {"ceiling, confined", &E2EPolicyAdmin::PatchTenant, "PATCH", R"({"e2e_allowed":false})", T1, id(t2.ID), 403,
       "supertenant_only"},
      {"ceiling, id 0", &E2EPolicyAdmin::PatchTenant, "PATCH", R"({"e2e_allowed":false})", P, id(0), 400,
       "bad_request"},
      {"ceiling, a word as id", &E2EPolicyAdmin::PatchTenant, "PATCH", R"({"e2e_allowed":false})", P,
       {{"id", "t2"}}, 400, "bad_request"},
      {"ceiling, no such tenant", &E2EPolicyAdmin::PatchTenant, "PATCH", R"({"e2e_allowed":false})", P, id(999),
       404, "not_found"},
      {"ceiling, no member", &E2EPolicyAdmin::PatchTenant, "PATCH", R"({"allowed":false})", P, id(t2.ID), 400,
       "bad_request"},
      {"another tenant's request", &E2EPolicyAdmin::ApproveRequest, "POST", "", T1, id(ofT2), 404, "not_found"},
      {"a request of no tenant, confined", &E2EPolicyAdmin::RejectRequest, "POST", "", T1, id(none), 404,
       "not_found"},
      {"a tenant's request, platform", &E2EPolicyAdmin::ApproveRequest, "POST", "", P, id(ofT1), 403,
       "not_decidable"},
      {"no such request", &E2EPolicyAdmin::ApproveRequest, "POST", "", P, id(99999), 404, "not_found"},
      {"a word as request id", &E2EPolicyAdmin::ApproveRequest, "POST", "", P, {{"id", "x"}}, 400, "bad_request"},
      {"a body that is not JSON", &E2EPolicyAdmin::ApproveRequest, "POST", "{", P, id(none), 400, "bad_request"},
      {"a scope of no tenant", &E2EPolicyAdmin::Get, "GET", "", Scope(0, false), {}, 403, "no_tenant"},
      {"a status outside the six", &E2EPolicyAdmin::ListRequests, "GET", "", P, {}, 400, "bad_request"},
  };
  for (const auto& c : cases) {
    std::string target = c.op == &E2EPolicyAdmin::ListRequests ? "/x?status=bogus" : "/x";
    auto got = Admin(c.op, Request(c.method, target, c.body, admin, c.scope, c.values));
    EXPECT_EQ(got.status, c.status) << c.name << ": " << got.body;
    EXPECT_EQ(got.body.value("error", ""), c.error) << c.name << ": " << got.body;
  }
  // None of them decided anything.
  for (int64_t q : {none, ofPlat, ofT1, ofT2}) EXPECT_EQ(store->GetE2ERequest(ctx, q)->Status, "pending");

  // Platform administrators manage the platform tenant's own policy and
  // count the requests of no tenant and of their own.
  auto view = Admin(&E2EPolicyAdmin::Get, Request("GET", "/x", "", admin, P));
  ASSERT_EQ(view.status, 200) << view.body;
  EXPECT_EQ(view.body["scope"], "tenant");
  EXPECT_EQ(view.body["tenant"]["id"], plat.ID);
  EXPECT_EQ(view.body["pending"], 2);
  auto confined = Admin(&E2EPolicyAdmin::Get, Request("GET", "/x", "", admin, T1));
  EXPECT_EQ(confined.body["tenant"]["name"], "Tenant t1");
  EXPECT_EQ(confined.body["pending"], 1);

  auto denied = Admin(&E2EPolicyAdmin::Tenants, Request("GET", "/x", "", admin, T1));
  EXPECT_EQ(denied.body["detail"],
            "whether a tenant may use encryption at all is the platform operator's decision");
  auto rows = Admin(&E2EPolicyAdmin::Tenants, Request("GET", "/x", "", admin, P));
  ASSERT_EQ(rows.status, 200);
  EXPECT_EQ(rows.body["multi_tenant"], true);
  int platforms = 0, listed = 0;
  for (const auto& t : rows.body["tenants"]) {
    if (t["id"] == plat.ID) platforms += t["is_supertenant"].get<bool>();
    listed += t["id"] == t1.ID || t["id"] == t2.ID;
  }
  EXPECT_EQ(platforms, 1) << rows.body;
  EXPECT_EQ(listed, 2) << rows.body;

  // The confined administrator's list and decisions stay in their tenant.
  auto list = Admin(&E2EPolicyAdmin::ListRequests, Request("GET", "/x?status=all", "", admin, T1));
  ASSERT_EQ(list.status, 200) << list.body;
  ASSERT_EQ(list.body["requests"].size(), 1u);
  EXPECT_EQ(list.body["requests"][0]["id"], ofT1);
  EXPECT_EQ(list.body["requests"][0]["path"], "disk://docs");
  EXPECT_EQ(list.body["requests"][0]["reason"], "<b>why</b>");
  EXPECT_EQ(list.body["requests"][0]["decidable"], true);
  EXPECT_EQ(list.body["ttl_days"], 7);
  auto all = Admin(&E2EPolicyAdmin::ListRequests, Request("GET", "/x", "", admin, P));
  ASSERT_EQ(all.body["requests"].size(), 4u);
  int decidable = 0;
  for (const auto& q : all.body["requests"]) decidable += q["decidable"].get<bool>();
  EXPECT_EQ(decidable, 2);

  auto ok = Admin(&E2EPolicyAdmin::RejectRequest,
                  Request("POST", "/x", R"({"reason":"not here"})", admin, T1, id(ofT1)));
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.body["request"]["status"], "rejected");
  EXPECT_EQ(ok.body["request"]["decision_note"], "not here");
  auto again = Admin(&E2EPolicyAdmin::ApproveRequest, Request("POST", "/x", "", admin, T1, id(ofT1)));
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body["error"], "not_pending");
  EXPECT_EQ(again.body["request"]["status"], "rejected");
  auto plain = Admin(&E2EPolicyAdmin::ApproveRequest, Request("POST", "/x", "", admin, P, id(none)));
  ASSERT_EQ(plain.status, 200) << plain.body;
  EXPECT_EQ(plain.body["request"]["decision_note"], "");

  // A ceiling switched once is audited once; the same value again is not.
  for (int i = 0; i < 2; ++i) {
    auto row = Admin(&E2EPolicyAdmin::PatchTenant,
                     Request("PATCH", "/x", R"({"e2e_allowed":false})", admin, P, id(t2.ID)));
    ASSERT_EQ(row.status, 200) << row.body;
    EXPECT_EQ(row.body["e2e_allowed"], false);
    EXPECT_EQ(row.body["slug"], "t2");
  }
  EXPECT_EQ(AuditCount("e2e_tenant.update"), "1");
  EXPECT_FALSE(store->GetProviderE2E(ctx, t2.ID)->Allowed);

  // A tenant's policy word lands on that tenant alone.
  auto set = Admin(&E2EPolicyAdmin::Patch, Request("PATCH", "/x", R"({"policy":"admins"})", admin, T1));
  ASSERT_EQ(set.status, 200) << set.body;
  EXPECT_EQ(set.body["policy"], "admins");
  EXPECT_EQ(store->GetProviderE2E(ctx, t1.ID)->Policy, "admins");
  EXPECT_EQ(store->GetProviderE2E(ctx, plat.ID)->Policy, "permitted");
}

TEST_F(E2EPolicyAPITest, SingleTenantPolicyWord) {
  Build(false);
  auto view = Admin(&E2EPolicyAdmin::Get, Request("GET", "/x", "", admin));
  ASSERT_EQ(view.status, 200) << view.body;
  EXPECT_EQ(view.body, nlohmann::json::parse(
                           R"({"available":true,"policy":"permitted","scope":"instance","tenant":null,"pending":0})"));
  auto single = Admin(&E2EPolicyAdmin::PatchTenant,
                      Request("PATCH", "/x", R"({"e2e_allowed":true})", admin, std::nullopt, {{"id", "1"}}));
  EXPECT_EQ(single.status, 409);
  EXPECT_EQ(single.body["error"], "single_tenant");
  EXPECT_NE(single.body.value("message", "").find("not multi-tenant"), std::string::npos) << single.body;

  struct {
    const char* name;
    std::string body;
    int status;
    const char* error;
    const char* stored;
  } words[] = {
      {"surrounding spaces", R"({"policy":" approval "})", 200, "", "approval"},
      {"another case", R"({"policy":"Approval"})", 400, "invalid_policy", "approval"},
      {"not text", R"({"policy":3})", 400, "invalid_policy", "approval"},
      {"no member", R"({"word":"off"})", 400, "bad_request", "approval"},
      {"not JSON", "off", 400, "bad_request", "approval"},
      {"past 4,096 bytes", R"({"policy":"off","pad":")" + std::string(5000, 'x') + "\"}", 413,
       "request body too large", "approval"},
      {"the same word", R"({"policy":"approval"})", 200, "", "approval"},
      {"off", R"({"policy":"off"})", 200, "", "off"},
  };
  for (const auto& c : words) {
    auto got = Admin(&E2EPolicyAdmin::Patch, Request("PATCH", "/x", c.body, admin));
    EXPECT_EQ(got.status, c.status) << c.name << ": " << got.body;
    EXPECT_EQ(got.body.value("error", ""), c.error) << c.name;
    if (c.status == 200) {
      EXPECT_EQ(got.body["policy"], c.stored) << c.name;
    }
    EXPECT_EQ(*store->GetSetting(ctx, e2epolicy::SettingPolicy), c.stored) << c.name;
  }
  // Two changes, two rows; the same word wrote none.
  EXPECT_EQ(AuditCount("e2e_policy.update"), "2");

  // The settings endpoints' door sets it the same way.
  auto r = Request("PATCH", "/x", "", admin);
  ASSERT_TRUE(SetRequestPolicy(r, *store, "admins"));
  EXPECT_EQ(Admin(&E2EPolicyAdmin::Get, Request("GET", "/x", "", admin)).body["policy"], "admins");
  EXPECT_EQ(AuditCount("e2e_policy.update"), "3");

  // An API key changes nothing.
  auto key = std::make_shared<model::APIToken>();
  key->ID = 5;
  key->UserID = admin.ID;
  token = key;
  auto refused = Admin(&E2EPolicyAdmin::Patch, Request("PATCH", "/x", R"({"policy":"off"})", admin));
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body["error"], "session_required");
  EXPECT_EQ(*store->GetSetting(ctx, e2epolicy::SettingPolicy), "admins");
}

TEST_F(E2EPolicyAPITest, AllowedAnswersEveryItemInOrder) {
  Build(false);
  auto off = MakeStorage("off");
  off.Enabled = false;
  ASSERT_TRUE(store->UpdateStorage(ctx, off));
  ASSERT_TRUE(store->UpsertSetting(ctx, e2epolicy::SettingPolicy, "approval"));
  auto ask = [&](const model::User& who, const nlohmann::json& items) {
    return Files(&E2EPolicyFiles::Allowed,
                 Request("POST", "/x", nlohmann::json{{"items", items}}.dump(), who));
  };
  struct {
    const char* path;
    const char* kind;
    const char* answer;
    const char* reason;
  } items[] = {
      {"disk://docs", "folder", "request", "approval_required"},
      {"disk://docs", "FOLDER", "denied", "permission"},
      {"docs", " folder ", "request", "approval_required"},
      {"off://docs", "folder", "denied", "permission"},
      {"nowhere://docs", "folder", "denied", "permission"},
      {"disk://docs/../other", "folder", "denied", "permission"},
      {"disk://docs/a.txt", "file", "request", "approval_required"},
      {"disk://docs", "vault", "denied", "permission"},
  };
  nlohmann::json body = nlohmann::json::array();
  for (const auto& it : items) body.push_back({{"path", it.path}, {"kind", it.kind}});
  body.push_back("not an object");
  auto got = ask(ann, body);
  ASSERT_EQ(got.status, 200) << got.body;
  ASSERT_EQ(got.body["encrypt"].size(), std::size(items) + 1);
  for (size_t i = 0; i < std::size(items); ++i) {
    EXPECT_EQ(got.body["encrypt"][i], items[i].answer) << items[i].path << " " << items[i].kind;
    EXPECT_EQ(got.body["reasons"][i], items[i].reason) << items[i].path << " " << items[i].kind;
  }
  EXPECT_EQ(got.body["encrypt"].back(), "denied");

  // An administrator is allowed, with no reason; under "off" nobody is.
  auto mine = ask(admin, nlohmann::json::array({{{"path", "disk://docs"}, {"kind", "folder"}}}));
  EXPECT_EQ(mine.body, nlohmann::json::parse(R"({"encrypt":["allowed"],"reasons":[""]})"));
  ASSERT_TRUE(store->UpsertSetting(ctx, e2epolicy::SettingPolicy, "off"));
  auto none = ask(admin, nlohmann::json::array({{{"path", "disk://docs"}, {"kind", "folder"}}}));
  EXPECT_EQ(none.body, nlohmann::json::parse(R"({"encrypt":["denied"],"reasons":["policy_off"]})"));

  // A confined caller is answered inside its root only.
  {
    auto r = Request("POST", "/x", R"({"items":[{"path":"disk://docs","kind":"folder"},{"path":"disk://other","kind":"folder"}]})", admin);
    ASSERT_TRUE(store->UpsertSetting(ctx, e2epolicy::SettingPolicy, "permitted"));
    r = r.WithContext(confine::withRoot(r.Context(), confine::Root{"disk", "other"}));
    auto held = Files(&E2EPolicyFiles::Allowed, std::move(r));
    EXPECT_EQ(held.body["encrypt"], nlohmann::json::parse(R"(["denied","allowed"])")) << held.body;
  }

  // 1,000 items are answered; 1,001 are refused.
  nlohmann::json many = nlohmann::json::array();
  for (int i = 0; i < 1000; ++i) many.push_back({{"path", "disk://docs"}, {"kind", "folder"}});
  EXPECT_EQ(ask(ann, many).body["encrypt"].size(), 1000u);
  many.push_back({{"path", "disk://docs"}});
  auto over = ask(ann, many);
  EXPECT_EQ(over.status, 400);
  EXPECT_EQ(over.body, nlohmann::json::parse(R"({"error":"too many items"})"));
  EXPECT_EQ(Files(&E2EPolicyFiles::Allowed, Request("POST", "/x", "{}", std::nullopt)).status, 401);
  EXPECT_EQ(Files(&E2EPolicyFiles::Allowed, Request("POST", "/x", "[", ann)).body["error"], "bad json");
}

TEST_F(E2EPolicyAPITest, FilingARequest) {
  Build(false);
  ASSERT_TRUE(store->UpsertSetting(ctx, e2epolicy::SettingPolicy, "approval"));
  auto file = [&](const std::string& body) {
    return Files(&E2EPolicyFiles::CreateRequest, Request("POST", "/x", body, ann));
  };
  struct {
    const char* name;
    std::string body;
    int status;
    const char* error;
  } refused[] = {
      {"no storage", R"({"path":"docs","kind":"folder","reason":"why"})", 400, "bad_request"},
      {"unknown storage", R"({"path":"gone://docs","kind":"folder","reason":"why"})", 404, "not_found"},
      {"dot dot", R"({"path":"disk://docs/../other","kind":"folder","reason":"why"})", 400, "bad_request"},
      {"empty reason", R"({"path":"disk://docs","kind":"folder","reason":"  "})", 400, "reason_required"},
      {"nothing there", R"({"path":"disk://nowhere","kind":"folder","reason":"why"})", 404, "path_missing"},
      {"not JSON", "{", 400, "bad_request"},
  };
  for (const auto& c : refused) {
    auto got = file(c.body);
    EXPECT_EQ(got.status, c.status) << c.name << ": " << got.body;
    EXPECT_EQ(got.body.value("error", ""), c.error) << c.name;
    EXPECT_FALSE(got.body.value("message", "").empty()) << c.name;
  }
  EXPECT_EQ(file(refused[0].body).body["message"], "path must name a storage, e.g. \"Dosyalar://klasor\"");
  // The catalogue's sentence, in the caller's language.
  model::User turkish = ann;
  turkish.Locale = "tr";
  auto tr = Request("POST", "/x", R"({"path":"disk://nowhere","kind":"folder","reason":"why"})", turkish);
  EXPECT_EQ(Files(&E2EPolicyFiles::CreateRequest, std::move(tr)).body["message"],
            "Bu klasör ya da dosya artık burada değil. Klasörü yenileyip yeniden deneyin.");

  auto first = file(R"({"path":"disk://docs","kind":"folder","reason":"private notes"})");
  ASSERT_EQ(first.status, 201) << first.body;
  EXPECT_EQ(first.body["created"], true);
  EXPECT_EQ(first.body["request"]["status"], "pending");
  EXPECT_EQ(first.body["request"]["path"], "disk://docs");
  auto same = file(R"({"path":"disk://docs/","kind":"folder","reason":"again"})");
  ASSERT_EQ(same.status, 200) << same.body;
  EXPECT_EQ(same.body["request"]["id"], first.body["request"]["id"]);

  // An administrator needs none: the answer says why.
  auto own = Files(&E2EPolicyFiles::CreateRequest,
                   Request("POST", "/x", R"({"path":"disk://docs","kind":"folder","reason":"why"})", admin));
  EXPECT_EQ(own.status, 400) << own.body;
  EXPECT_EQ(own.body["error"], "not_requestable");
  EXPECT_EQ(own.body["answer"], "allowed");

  auto mine = Files(&E2EPolicyFiles::MyRequests, Request("GET", "/x", "", ann));
  ASSERT_EQ(mine.status, 200);
  ASSERT_EQ(mine.body["requests"].size(), 1u);
  EXPECT_EQ(mine.body["requests"][0]["reason"], "private notes");
  auto r = Request("GET", "/x", "", ann);
  r = r.WithContext(confine::withRoot(r.Context(), confine::Root{"disk", "other"}));
  EXPECT_EQ(Files(&E2EPolicyFiles::MyRequests, std::move(r)).body["requests"].size(), 0u);
  auto outside = Request("POST", "/x", R"({"path":"disk://docs","kind":"folder","reason":"why"})", ann);
  outside = outside.WithContext(confine::withRoot(outside.Context(), confine::Root{"disk", "other"}));
  auto held = Files(&E2EPolicyFiles::CreateRequest, std::move(outside));
  EXPECT_EQ(held.status, 403);
  EXPECT_EQ(held.body, nlohmann::json::parse(R"({"error":"path outside confined root"})"));
  EXPECT_EQ(Files(&E2EPolicyFiles::MyRequests, Request("GET", "/x", "", std::nullopt)).status, 401);
}

}  // namespace
}  // namespace tavmo::handlers::e2epolicyapi
