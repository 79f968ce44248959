// Pending sign-in flows of a multi-tenant server, against the test OpenID
// provider.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "catalogue/db/sqlstore/store_fixture.h"
#include "catalogue/db/store.h"
#include "lib/http/recorder.h"
#include "lib/http/request.h"
#include "signin/auth/drivers/local/local.h"
#include "signin/auth/drivers/oidc/oidc.h"
#include "signin/auth/drivers/oidc/oidc_testing.h"
#include "signin/authsetup/factory.h"
#include "signin/authsetup/methods_live.h"

namespace tavmo::authsetup {
namespace {

namespace ot = auth::oidc::testing;

class PendingFlows : public db::sqlstore::StoreTest {
 protected:
  void SetUp() override {
    if (!ot::TestProvider().skip.empty()) GTEST_SKIP() << ot::TestProvider().skip;
    StoreTest::SetUp();
    ot::TestProvider().client("flows", {{"client_secret", "flows-secret"}, {"user", ot::Person("flow-1", "flow@t.test")}});
    auto drv = auth::oidc::New(store);
    ASSERT_TRUE(drv->Init(ctx, {{"issuer", ot::TestProvider().issuer},
                                {"client_id", "flows"},
                                {"client_secret", "flows-secret"},
                                {"redirect_url", "https://files.test/api/auth/oidc/callback"}}));
    Options opts;
    opts.Store = store;
    opts.MultiTenant = true;
    opts.PublicURL = "https://files.test";
    live = Live::New(ctx, opts, {NewEnvEntry("oidc", "TAVMO_AUTH_DRIVERS", {}, drv, std::nullopt, false)}).value();
    live->Start(ctx);
  }

  http::Request request(std::string target, std::string cookies = "") {
    auto r = http::NewRequest("GET", target);
    r.host = "files.test";
    if (!cookies.empty()) r.header.Set("Cookie", cookies);
    return r;
  }

  std::shared_ptr<Live> live;
};

TEST_F(PendingFlows, AFlowIsBookedOnceAndTakenOnce) {
  // No flow cookie at a multi-tenant callback: expired.
  http::ResponseRecorder none;
  auto bare = live->OIDC()->HandleCallback(none, request("/api/auth/oidc/callback?state=x&code=y"));
  ASSERT_FALSE(bare);
  EXPECT_EQ(auth::SSOReason(bare.error()), "expired");

  http::ResponseRecorder w;
  ASSERT_TRUE(live->OIDC()->StartFlow(w, request("/api/auth/oidc/start")));
  ASSERT_EQ(w.code, 302);
  std::string flow, state;
  for (const auto& f : w.Result()) {
    if (!base::EqualFold(f.name, "Set-Cookie")) continue;
    if (f.value.starts_with("tavmo_oidc_flow=")) {
      flow = f.value.substr(16, f.value.find(';') - 16);
      EXPECT_TRUE(base::Contains(f.value, "HttpOnly")) << f.value;
      EXPECT_TRUE(base::Contains(f.value, "Max-Age=600")) << f.value;
      EXPECT_TRUE(base::Contains(f.value, "SameSite=Lax")) << f.value;
      EXPECT_FALSE(base::Contains(f.value, "Secure")) << f.value;
    }
    if (f.value.starts_with("tavmo_oidc_state=")) state = f.value.substr(17, f.value.find(';') - 17);
  }
  ASSERT_EQ(flow.size(), 32u);
  ot::Leg leg;
  leg.location = w.Result().Get("Location");
  http::ClientOptions o;
  o.redirects = http::RedirectMode::kNone;
  http::Client browser(o);
  auto back = browser.Get(base::Background(), leg.location);
  ASSERT_TRUE(back && back->status() == 302);
  auto cb = base::ParseURL(back->headers().Get("Location"));
  std::string cookies = "tavmo_oidc_flow=" + flow + "; tavmo_oidc_state=" + state;
  http::ResponseRecorder cw;
  auto res = live->OIDC()->HandleCallback(cw, request("/api/auth/oidc/callback?" + cb->raw_query, cookies));
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->User.Email, "flow@t.test");
  EXPECT_TRUE(base::Contains(cw.Result().Get("Set-Cookie"), "tavmo_oidc_flow=;")) << cw.Result().Get("Set-Cookie");
  // The same flow cookie again: the book no longer holds it.
  http::ResponseRecorder again;
  auto replay = live->OIDC()->HandleCallback(again, request("/api/auth/oidc/callback?" + cb->raw_query, cookies));
  ASSERT_FALSE(replay);
  EXPECT_EQ(auth::SSOReason(replay.error()), "expired");
}

TEST_F(PendingFlows, ChoicesRealmsAndTheBookLimit) {
  // An instance that is not offered, and a realm no tenant has.
  http::ResponseRecorder w1, w2;
  EXPECT_TRUE(base::Is(live->OIDC()->StartFlow(w1, request("/api/auth/oidc/start?instance=nope")).error(), ErrNoSuchSignIn));
  EXPECT_TRUE(base::Is(live->OIDC()->StartFlow(w2, request("/api/auth/oidc/start?realm=nobody")).error(), ErrNoSuchSignIn));
  EXPECT_TRUE(w1.Result().Get("Set-Cookie").empty());

  // The book holds 20,000 flows; the next start is refused before anything is written.
  for (int i = 0; i < 20000; ++i) {
    http::ResponseRecorder w;
    ASSERT_TRUE(live->OIDC()->StartFlow(w, request("/api/auth/oidc/start"))) << i;
  }
  http::ResponseRecorder full;
  auto busy = live->OIDC()->StartFlow(full, request("/api/auth/oidc/start"));
  ASSERT_FALSE(busy);
  EXPECT_EQ(auth::SSOReason(busy.error()), "busy");
  EXPECT_TRUE(full.Result().Get("Set-Cookie").empty());
  EXPECT_EQ(full.code, 200);  // nothing sent
}

// A single sign-on driver that answers whichever account it is told to,
// with a fresh session, whatever the flow's tenant.
class flowsAnyAccount final : public auth::Driver, public auth::OIDCDriver {
 public:
  explicit flowsAnyAccount(std::shared_ptr<db::Store> store) : store_(std::move(store)) {}
  std::string Name() const override { return "oidc"; }
  base::Status Init(const base::Context&, const auth::Settings&) override { return base::Ok(); }
  auth::Capabilities Capabilities() const override { return {true, false, false, false}; }
  base::Result<model::User> Authenticate(const http::Request&) override { return base::Fail(auth::ErrUnauthorized); }
  base::Status StartFlow(http::ResponseWriter& w, const http::Request&) override {
    w.Header().Set("Location", "https://idp.test/authorize");
    w.WriteHeader(302);
    return base::Ok();
  }
  base::Result<auth::LoginResult> HandleCallback(http::ResponseWriter&, const http::Request& r) override {
    auto u = TRY(store_->GetUser(r.Context(), account));
    std::string token = TRY(auth::local::IssueSession(r.Context(), *store_, u.ID));
    return auth::LoginResult{u, token};
  }
  int64_t account = 0;

 private:
  std::shared_ptr<db::Store> store_;
};

// The live set holds a flow to the tenant it was started for, even when
// the driver answers an account of another tenant: that sign-in is refused
// and the session it opened goes.
class PendingFlowsTenant : public db::sqlstore::StoreTest {};

TEST_F(PendingFlowsTenant, AnAccountOfAnotherTenantIsRefusedAndItsSessionDropped) {
  auto provider = [&](std::string slug, bool super) {
    model::Provider p;
    p.Slug = slug;
    p.Name = slug;
    p.Realm = super ? "" : slug;
    p.IsSupertenant = super;
    p.Enabled = true;
    return store->CreateProvider(ctx, p).value();
  };
  int64_t platform = 0;
  if (auto sup = store->GetSupertenant(ctx).value()) platform = sup->ID;
  if (platform == 0) platform = provider("platform", true).ID;
  auto a = provider("aa", false);
  auto b = provider("bb", false);
  auto ofB = store->CreateUser(ctx, "bo@b.test", "", "user", "en", "").value();
  ASSERT_TRUE(store->SetUserProvider(ctx, ofB.ID, b.ID, ""));
  auto ofA = store->CreateUser(ctx, "al@a.test", "", "user", "en", "").value();
  ASSERT_TRUE(store->SetUserProvider(ctx, ofA.ID, a.ID, ""));

  auto drv = std::make_shared<flowsAnyAccount>(store);
  Options opts;
  opts.Store = store;
  opts.MultiTenant = true;
  opts.PublicURL = "https://files.test";
  auto live = Live::New(ctx, opts, {NewEnvEntry("oidc", "TAVMO_AUTH_DRIVERS", {}, drv, std::nullopt, false)}).value();
  live->Start(ctx);
  auto inst = store->GetAuthInstanceBySlug(ctx, "oidc").value().value();
  ASSERT_TRUE(store->BindAuthInstance(ctx, a.ID, inst.ID, "explicit"));
  ASSERT_TRUE(live->Reload(ctx));

  auto callback = [&](int64_t account) {
    auto start = http::NewRequest("GET", "/api/auth/oidc/start?realm=aa");
    start.host = "files.test";
    http::ResponseRecorder w;
    EXPECT_TRUE(live->OIDC()->StartFlow(w, start));
    std::string flow;
    for (const auto& f : w.Result())
      if (base::EqualFold(f.name, "Set-Cookie") && f.value.starts_with("tavmo_oidc_flow="))
        flow = f.value.substr(16, f.value.find(';') - 16);
    drv->account = account;
    auto cb = http::NewRequest("GET", "/api/auth/oidc/callback?state=s&code=c");
    cb.host = "files.test";
    cb.header.Set("Cookie", "tavmo_oidc_flow=" + flow);
    http::ResponseRecorder cw;
    return live->OIDC()->HandleCallback(cw, cb);
  };
  auto sessions = [&] {
    int64_t n = 0;
    EXPECT_TRUE(db_.QueryRow(ctx, "SELECT count(*) FROM sessions").Scan(n));
    return n;
  };
  auto wrong = callback(ofB.ID);
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(base::Contains(wrong.error().message(), "is not in tenant")) << wrong.error().message();
  EXPECT_EQ(sessions(), 0);
  auto right = callback(ofA.ID);
  ASSERT_TRUE(right) << right.error().message();
  EXPECT_EQ(right->User.ID, ofA.ID);
  EXPECT_EQ(sessions(), 1);
  (void)platform;
}

}  // namespace
}  // namespace tavmo::authsetup
