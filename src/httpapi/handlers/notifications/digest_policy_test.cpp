// The administrators' digest policy over a migrated catalogue and the real
// notification service: the defaults, the refusals that store nothing,
// an empty urgent list kept across a later change, the default again,
// and the scope a request works on.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "catalogue/db/sqlstore/store_fixture.h"
#include "catalogue/db/store.h"
#include "httpapi/handlers/notifications/notifications.h"
#include "kit/tenant/tenant.h"
#include "lib/http/recorder.h"
#include "lib/http/request.h"
#include "signin/auth/user.h"

namespace tavmo::handlers::notifications {
namespace {

using J = nlohmann::json;
using Op = void (Notifications::*)(http::ResponseWriter&, http::Request&) const;

class DigestPolicyTest : public db::sqlstore::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (!store) return;
    auto a = store->CreateUser(ctx, "admin@x.test", "", "admin", "en", "UTC");
    ASSERT_TRUE(a);
    admin = *a;
    notify::Options o;
    o.Store = store;
    svc = notify::Notifications::New(std::move(o));
    h = std::make_shared<Notifications>();
    h->Service = svc;
    h->Digests = svc;
    h->Store = store;
  }
  void TearDown() override {
    if (svc) svc->Stop();
    StoreTest::TearDown();
  }
  http::ResponseRecorder Call(const Notifications& on, Op fn, std::string method, std::string body = "",
                              std::optional<tenant::Scope> scope = std::nullopt) {
    http::Request r = http::NewRequest(method, "/api/admin/notifications/digest", body);
    base::Context c = auth::WithUser(r.Context(), admin);
    if (scope) c = tenant::WithScope(c, *scope);
    r.SetContext(c);
    return http::Serve([&](http::ResponseWriter& w, http::Request& rq) { (on.*fn)(w, rq); }, r);
  }
  J Get(std::optional<tenant::Scope> scope = std::nullopt) {
    auto rec = Call(*h, &Notifications::AdminDigest, "GET", "", scope);
    EXPECT_EQ(rec.code, 200) << rec.body;
    return J::parse(rec.body, nullptr, false);
  }
  J Patch(const std::string& body, int want = 200, std::optional<tenant::Scope> scope = std::nullopt) {
    auto rec = Call(*h, &Notifications::AdminUpdateDigest, "PATCH", body, scope);
    EXPECT_EQ(rec.code, want) << body << ": " << rec.body;
    return J::parse(rec.body, nullptr, false);
  }
  int64_t tenantNamed(const std::string& name, bool super) {
    model::Provider p;
    p.Slug = name;
    p.Realm = name;
    p.Name = name;
    p.Enabled = true;
    p.IsSupertenant = super;
    auto r = store->CreateProvider(ctx, p);
    EXPECT_TRUE(r) << r.error().message();
    return r->ID;
  }

  model::User admin;
  std::shared_ptr<notify::Notifications> svc;
  std::shared_ptr<Notifications> h;
};

TEST_F(DigestPolicyTest, AFreshInstanceAnswersTheDefaultsAndTheEventCatalogue) {
  J got = Get();
  const auto& known = notify::KnownEvents();
  EXPECT_EQ(known.size(), 43u);
  EXPECT_EQ(got["saved"], false);
  EXPECT_EQ(got["window_minutes"], 1);
  EXPECT_EQ(got["urgent_events"], J(known));
  EXPECT_EQ(got["events"], J(known));
  EXPECT_EQ(got["defaults"], J({{"window_minutes", 1}, {"urgent_events", known}}));
  EXPECT_EQ(got["scope"], "instance");
  EXPECT_TRUE(got["tenant"].is_null());
  EXPECT_EQ(got["window_min"], 1);
  EXPECT_EQ(got["window_max"], 15);
  ASSERT_EQ(got["admin_events"].size(), 25u);
  EXPECT_EQ(got["admin_events"][23], "tenant_domain_suspended");
  EXPECT_EQ(got["admin_events"][24], "tenant_domain_restored");
}

TEST_F(DigestPolicyTest, RefusedChangesStoreNothing) {
  const J invalidWindow = {{"error", "invalid_window"},
                           {"message", "window_minutes must be between 1 and 15"},
                           {"min", 1},
                           {"max", 15}};
  const J badList = {{"error", "urgent_events must be a list of event ids, or null"}};
  const std::pair<const char*, J> cases[] = {
      {R"({"window_minutes":0})", invalidWindow},
      {R"({"window_minutes":16})", invalidWindow},
      {R"({"window_minutes":"5"})", invalidWindow},
      {R"({"window_minutes":2.5})", invalidWindow},
      {R"({"urgent_events":"file.uploaded"})", badList},
      {R"({"urgent_events":["file.uploaded",7]})", badList},
      {R"({"urgent_events":{"file.uploaded":true}})", badList},
      {"[", J{{"error", "bad json"}}},
      {"[1]", J{{"error", "bad json"}}},
  };
  for (const auto& [body, answer] : cases) EXPECT_EQ(Patch(body, 400), answer) << body;
  EXPECT_EQ(Get()["saved"], false) << "nothing was stored";
}

TEST_F(DigestPolicyTest, AnEmptyUrgentListIsAValueAndNullIsTheDefault) {
  J saved = Patch(R"({"window_minutes":15})");
  EXPECT_EQ(saved["window_minutes"], 15);
  EXPECT_EQ(saved["saved"], true);
  EXPECT_EQ(saved["urgent_events"], J(notify::KnownEvents())) << "no list given: the default is followed";

  saved = Patch(R"({"urgent_events":[]})");
  EXPECT_EQ(saved["urgent_events"], J::array());
  EXPECT_EQ(saved["window_minutes"], 15) << "an absent window stays";
  saved = Patch(R"({"window_minutes":5})");
  EXPECT_EQ(saved["urgent_events"], J::array()) << "an absent list keeps the stored empty one";
  EXPECT_EQ(saved["window_minutes"], 5);

  saved = Patch(R"({"urgent_events":["file.infected","no.such.event","file.uploaded"]})");
  EXPECT_EQ(saved["urgent_events"], J({"file.infected", "file.uploaded"})) << "unknown events are dropped";

  saved = Patch(R"({"urgent_events":null})");
  EXPECT_EQ(saved["urgent_events"], J(notify::KnownEvents()));
  EXPECT_EQ(saved["window_minutes"], 5);
  EXPECT_EQ(Get()["urgent_events"], J(notify::KnownEvents()));
}

TEST_F(DigestPolicyTest, EachTenantHasItsOwnPolicyAndTheInstanceAnother) {
  tenant::Scope platform;
  platform.ProviderID = tenantNamed("Platform", true);
  platform.IsSupertenant = true;
  tenant::Scope acme;
  acme.ProviderID = tenantNamed("Acme", false);
  acme.Slug = "acme";

  J own = Patch(R"({"window_minutes":7})", 200, platform);
  EXPECT_EQ(own["scope"], "tenant") << "the platform's own tenant edits its own policy";
  EXPECT_EQ(own["tenant"], J({{"id", platform.ProviderID}, {"name", "Platform"}}));
  J other = Get(acme);
  EXPECT_EQ(other["scope"], "tenant");
  EXPECT_EQ(other["tenant"]["name"], "Acme");
  EXPECT_EQ(other["saved"], false);
  EXPECT_EQ(Get()["saved"], false) << "the instance's policy is its own";
  EXPECT_EQ(Get(platform)["window_minutes"], 7);

  tenant::Scope nobody;  // a tenant scope without a tenant
  auto refused = Call(*h, &Notifications::AdminDigest, "GET", "", nobody);
  EXPECT_EQ(refused.code, 403);
  EXPECT_EQ(J::parse(refused.body), J({{"error", "no_tenant"}, {"message", "this account belongs to no tenant"}}));

  Notifications offline;
  Notifications withoutDigests;
  withoutDigests.Service = svc;
  for (const Notifications* on : {&offline, &withoutDigests}) {
    auto rec = Call(*on, &Notifications::AdminUpdateDigest, "PATCH", R"({"window_minutes":3})");
    EXPECT_EQ(rec.code, 503);
    EXPECT_EQ(J::parse(rec.body), J({{"error", "notifications offline"}}));
  }
}

}  // namespace
}  // namespace tavmo::handlers::notifications
