// Pending sign-in flows of a multi-tenant server, against the test OpenID
// provider.
#include <gtest/gtest.h>

#include "catalogue/db/drivers/sqlite/store_fixture.h"
#include "lib/http/recorder.h"
#include "lib/http/request.h"
#include "signin/auth/drivers/oidc/oidc.h"
#include "signin/auth/drivers/oidc/oidc_testing.h"
#include "signin/authsetup/methods_live.h"

namespace tavmo::authsetup {
namespace {

namespace ot = auth::oidc::testing;

class PendingFlows : public db::sqlite::StoreTest {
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

}  // namespace
}  // namespace tavmo::authsetup
