// The template editor at a tenant's scope over a migrated catalogue: the
// installation's override shows through until the tenant saves its own,
// and each scope's save and reset leave the other alone; the test mail's
// refusals come in their order and a failed send is told as such.
#include "httpapi/handlers/templatesadmin/templatesadmin.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "catalogue/db/sqlstore/store_fixture.h"
#include "catalogue/db/store.h"
#include "kit/tenant/tenant.h"
#include "lib/http/recorder.h"
#include "lib/http/request.h"
#include "signin/auth/user.h"

namespace tavmo::handlers::templatesadmin {
namespace {

using json = nlohmann::json;

class failingSender final : public templates::MessageSender {
 public:
  int calls = 0;
  base::Status SendMessage(const base::Context&, std::string_view, const mailer::Message&) override {
    ++calls;
    return base::Fail("550 mailbox unavailable");
  }
};

class TemplatesAdminTest : public db::sqlstore::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    model::Provider p;
    p.Slug = p.Realm = p.Name = "acme";
    p.Enabled = true;
    auto made = store->CreateProvider(ctx, p);
    ASSERT_TRUE(made) << made.error().message();
    acme = made->ID;
    h = std::make_shared<TemplatesAdmin>();
    h->Store = store;
    h->Templates = std::make_shared<templates::Renderer>(store, true);
  }

  struct reply {
    int status;
    json body;
  };
  reply call(void (TemplatesAdmin::*op)(http::ResponseWriter&, http::Request&) const, std::string_view method,
             std::string key, const json& body, bool asTenant, std::string email = "admin@acme.test") {
    auto req = http::NewRequest(method, "/api/admin/templates/" + key, body.is_null() ? "" : body.dump());
    req.SetPathValue("key", key);
    base::Context c = ctx;
    if (asTenant) {
      tenant::Scope s;
      s.ProviderID = acme;
      s.Slug = "acme";
      c = tenant::WithScope(c, s);
    }
    model::User u;
    u.ID = 1;
    u.Email = std::move(email);
    c = auth::WithUser(c, u);
    req.SetContext(c);
    auto rec = http::Serve([&](http::ResponseWriter& w, http::Request& r) { ((*h).*op)(w, r); }, std::move(req));
    return {rec.code, json::parse(rec.body, nullptr, false)};
  }
  json rowOf(bool asTenant, const std::string& key) {
    auto list = call(&TemplatesAdmin::List, "GET", "", nullptr, asTenant);
    for (const auto& row : list.body["templates"])
      if (row["key"] == key) return row;
    return nullptr;
  }

  int64_t acme = 0;
  std::shared_ptr<TemplatesAdmin> h;
};

TEST_F(TemplatesAdminTest, ATenantsOverrideLiesOverTheInstallationsAndLeavesItAlone) {
  auto inst = call(&TemplatesAdmin::Put, "PUT", "mail.share", {{"body", "<p>Instance</p>"}, {"revision", 0}}, false);
  ASSERT_EQ(inst.status, 200) << inst.body.dump();

  EXPECT_EQ(call(&TemplatesAdmin::List, "GET", "", nullptr, true).body["scope"]["tenant"], true);
  json row = rowOf(true, "mail.share");
  EXPECT_EQ(row["source"], "instance");
  EXPECT_EQ(row["revision"], 0);
  EXPECT_EQ(call(&TemplatesAdmin::Get, "GET", "mail.share", nullptr, true).body["current"]["body"], "<p>Instance</p>");

  auto own = call(&TemplatesAdmin::Put, "PUT", "mail.share", {{"body", "<p>Acme</p>"}, {"revision", 0}}, true);
  ASSERT_EQ(own.status, 200) << own.body.dump();
  EXPECT_EQ(own.body["template"]["source"], "tenant");
  EXPECT_EQ(own.body["template"]["revision"], 1);
  EXPECT_EQ(call(&TemplatesAdmin::Get, "GET", "mail.share", nullptr, true).body["current"]["body"], "<p>Acme</p>");
  EXPECT_EQ(call(&TemplatesAdmin::Get, "GET", "mail.share", nullptr, false).body["current"]["body"],
            "<p>Instance</p>");
  // The tenant's preview renders what applies to the tenant.
  auto seen = call(&TemplatesAdmin::Preview, "POST", "mail.share", {{"saved", true}}, true);
  ASSERT_EQ(seen.status, 200) << seen.body.dump();
  EXPECT_NE(seen.body["preview"].value("html", "").find("Acme"), std::string::npos);

  auto reset = call(&TemplatesAdmin::Delete, "DELETE", "mail.share", nullptr, true);
  EXPECT_EQ(reset.body["removed"], true);
  EXPECT_EQ(reset.body["template"]["source"], "instance");
  EXPECT_EQ(rowOf(false, "mail.share")["revision"], 1) << "the installation's override stays";
}

TEST_F(TemplatesAdminTest, TestMailRefusalsComeInOrder) {
  auto sender = std::make_shared<failingSender>();
  int readyAsked = 0;
  h->Send = sender;
  h->Ready = [&](const base::Context&) {
    ++readyAsked;
    return true;
  };
  // No address: refused before the mail set-up is looked at.
  auto none = call(&TemplatesAdmin::TestMail, "POST", "mail.share", json::object(), false, "  ");
  EXPECT_EQ(none.status, 409);
  EXPECT_EQ(none.body.value("error", ""), "template_test_no_address");
  EXPECT_EQ(readyAsked, 0);

  auto failed = call(&TemplatesAdmin::TestMail, "POST", "mail.share", json::object(), false);
  EXPECT_EQ(failed.status, 502);
  EXPECT_EQ(failed.body, (json{{"sent", false}, {"error", "550 mailbox unavailable"}}));
  EXPECT_EQ(sender->calls, 1);

  h->Ready = [](const base::Context&) { return false; };
  auto notReady = call(&TemplatesAdmin::TestMail, "POST", "mail.share", json::object(), false);
  EXPECT_EQ(notReady.status, 503);
  EXPECT_EQ(notReady.body.value("error", ""), "template_test_no_mail");
  EXPECT_EQ(sender->calls, 1);
}

}  // namespace
}  // namespace tavmo::handlers::templatesadmin
