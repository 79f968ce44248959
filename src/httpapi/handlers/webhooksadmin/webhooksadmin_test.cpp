// Webhook targets over a migrated catalogue: which addresses may be
// targets, tenants' administrators kept out of every endpoint, and a
// secret that cannot be sealed never stored.
#include "httpapi/handlers/webhooksadmin/webhooksadmin.h"

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "catalogue/db/sqlstore/store_fixture.h"
#include "catalogue/db/store.h"
#include "kit/tenant/tenant.h"
#include "lib/http/recorder.h"
#include "lib/http/request.h"

namespace tavmo::handlers::webhooksadmin {
namespace {

using json = nlohmann::json;

TEST(WebhookURL, OnlyWholeWebAddressesWithAHostPass) {
  struct Case {
    const char* url;
    const char* problem;
  } cases[] = {
      {"https://hooks.example.test/tavmo", ""},
      {"HTTP://127.0.0.1:8080/hook", ""},
      {"http://[::1]:9/x?y=1", ""},
      {"  https://h  ", ""},
      {"", "url_required"},
      {"   ", "url_required"},
      {"ftp://x", "url_scheme"},
      {"hooks.example.test", "url_scheme"},
      {"http://", "url_invalid"},
      {"https:///path", "url_invalid"},
      {"http://user:pw@host/", "url_invalid"},
      {"http://host@evil.test/", "url_invalid"},
      {"http://:80/", "url_invalid"},
      {"http://host:/", "url_invalid"},
      {"http://host:0/", "url_invalid"},
      {"http://host:65536/", "url_invalid"},
      {"http://host:8o/", "url_invalid"},
      {"http://[::1/", "url_invalid"},
      {"http://ho st/", "url_invalid"},
  };
  for (const auto& c : cases) EXPECT_EQ(WebhookURLProblem(c.url), c.problem) << c.url;
}

class WebhooksAdminTest : public db::sqlstore::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    h = std::make_shared<WebhooksAdmin>();
    h->Store = store;
  }
  struct reply {
    int status;
    json body;
  };
  reply call(void (WebhooksAdmin::*op)(http::ResponseWriter&, http::Request&) const, std::string_view method,
             const json& body, bool asTenant, std::string id = "") {
    auto req = http::NewRequest(method, "/api/admin/webhooks/" + id, body.is_null() ? "" : body.dump());
    if (!id.empty()) req.SetPathValue("id", id);
    base::Context c = ctx;
    if (asTenant) {
      tenant::Scope s;
      s.ProviderID = 9;
      s.Slug = "acme";
      c = tenant::WithScope(c, s);
    }
    req.SetContext(c);
    auto rec = http::Serve([&](http::ResponseWriter& w, http::Request& r) { ((*h).*op)(w, r); }, std::move(req));
    return {rec.code, json::parse(rec.body, nullptr, false)};
  }
  std::shared_ptr<WebhooksAdmin> h;
};

TEST_F(WebhooksAdminTest, TenantsAdministratorsAreRefusedEverywhere) {
  model::WebhookTarget t;
  t.Name = "ops";
  t.URL = "https://h/";
  t.Enabled = true;
  auto made = store->CreateWebhookTarget(ctx, t);
  ASSERT_TRUE(made);
  std::string id = std::to_string(made->ID);
  for (auto [op, method] : {std::pair{&WebhooksAdmin::List, "GET"}, std::pair{&WebhooksAdmin::Create, "POST"},
                            std::pair{&WebhooksAdmin::Update, "PATCH"}, std::pair{&WebhooksAdmin::Delete, "DELETE"},
                            std::pair{&WebhooksAdmin::Test, "POST"}}) {
    auto r = call(op, method, {{"name", "x"}, {"url", "https://h/"}}, true, id);
    EXPECT_EQ(r.status, 403) << method;
    EXPECT_EQ(r.body.value("error", ""), "supertenant_only");
    EXPECT_EQ(r.body.value("detail", ""), "webhook targets receive every tenant's event stream");
  }
  auto still = store->GetWebhookTarget(ctx, made->ID);
  ASSERT_TRUE(still);
  EXPECT_EQ(still->Name, "ops");
}

TEST_F(WebhooksAdminTest, ASecretThatCannotBeSealedIsNotKept) {
  // A disabled box: the server has no secret key.
  auto created = call(&WebhooksAdmin::Create, "POST", {{"name", "ops"}, {"url", "https://h/"}, {"secret", "s"}}, false);
  EXPECT_EQ(created.status, 409);
  EXPECT_EQ(created.body.value("error", ""), "secret_key_required");
  EXPECT_EQ(created.body.value("field", ""), "secret");
  EXPECT_NE(created.body.value("message", "").find("TAVMO_SECRET_KEY"), std::string::npos);
  auto list = store->ListWebhookTargets(ctx);
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());

  // Without a secret the target is kept; a later secret is refused the same way.
  auto plain = call(&WebhooksAdmin::Create, "POST", {{"name", "ops"}, {"url", "https://h/"}}, false);
  ASSERT_EQ(plain.status, 200);
  std::string id = std::to_string(plain.body.value("id", int64_t{0}));
  auto patched = call(&WebhooksAdmin::Update, "PATCH", {{"secret", "s"}, {"name", "renamed"}}, false, id);
  EXPECT_EQ(patched.status, 409);
  auto kept = store->GetWebhookTarget(ctx, plain.body.value("id", int64_t{0}));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->Name, "ops") << "a refused change writes nothing";
  EXPECT_EQ(kept->Secret, "");
}

}  // namespace
}  // namespace tavmo::handlers::webhooksadmin
