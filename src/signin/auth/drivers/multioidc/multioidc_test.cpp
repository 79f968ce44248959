#include "signin/auth/drivers/multioidc/multioidc.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "catalogue/db/sqlstore/store_fixture.h"
#include "catalogue/db/store.h"
#include "kit/secretbox/secretbox.h"
#include "lib/http/request.h"
#include "signin/auth/drivers/oidc/oidc_testing.h"

namespace tavmo::auth::multioidc {
namespace {

namespace ot = oidc::testing;

class Dispatch : public db::sqlstore::StoreTest {
 protected:
  void SetUp() override {
    if (!ot::TestProvider().skip.empty()) GTEST_SKIP() << ot::TestProvider().skip;
    StoreTest::SetUp();
    box = *secretbox::Box::New("dispatcher test key, 32 bytes long!");
  }

  model::Provider tenant(std::string slug, std::string host, std::string client) {
    model::Provider p;
    p.Slug = slug;
    p.Realm = slug;
    p.Name = "Tenant " + slug;
    p.Host = host;
    p.Enabled = true;
    p.AuthType = "oidc";
    p.OIDCIssuer = ot::TestProvider().issuer;
    p.OIDCClientID = client;
    p.OIDCClientSecret = *box.Seal("secret-" + client);
    auto made = store->CreateProvider(ctx, p);
    EXPECT_TRUE(made) << made.error().message();
    ot::TestProvider().client(client, {{"client_secret", "secret-" + client},
                                       {"redirect_uris", {"https://" + host + "/api/auth/oidc/callback"}},
                                       {"user", ot::Person("sub-" + slug, slug + "@t.test")}});
    return made.value_or(p);
  }

  std::shared_ptr<Dispatcher> dispatcher(std::shared_ptr<auth::OIDCDriver> fallback = nullptr, bool guarded = false) {
    return std::make_shared<Dispatcher>(
        store, std::move(fallback),
        [this](std::string_view sealed) -> base::Result<std::string> {
          auto s = TRY(box.Open(sealed));
          return std::string(s.view());
        },
        guarded);
  }

  secretbox::Box box;
};

TEST_F(Dispatch, EachTenantHostSignsInThroughItsOwnProvider) {
  auto a = tenant("a", "a.test", "ten-a");
  auto d = dispatcher();
  // Upper case and a port: the tenant's host all the same, and the
  // callback address built from it without the port.
  ot::Leg leg = ot::Start(*d, base::Background(), "A.Test:8443");
  ASSERT_FALSE(leg.callback.empty()) << leg.location;
  EXPECT_EQ(base::ParseURL(leg.location)->Query().Get("redirect_uri"), "https://a.test/api/auth/oidc/callback");
  auto res = ot::Callback(*d, leg, "\x01", base::Background(), "a.test");
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->User.Email, "a@t.test");
  ASSERT_TRUE(res->User.ProviderID);
  EXPECT_EQ(*res->User.ProviderID, a.ID);

  // The driver is kept while the record stays; a new secret builds anew.
  auto first = d->TenantDriver(ctx, &a, "a.test");
  ASSERT_TRUE(first);
  EXPECT_EQ(d->TenantDriver(ctx, &a, "a.test").value(), *first);
  a.OIDCClientSecret = *box.Seal("another secret");
  EXPECT_NE(d->TenantDriver(ctx, &a, "a.test").value(), *first);

  // Records that do not name a provider of their own.
  model::Provider upper = a;
  upper.AuthType = "OIDC";
  EXPECT_EQ(d->TenantDriver(ctx, &upper, "a.test").error().message(), "oidc: this tenant has no identity provider of its own");
  model::Provider noClient = a;
  noClient.OIDCClientID.clear();
  EXPECT_FALSE(d->TenantDriver(ctx, &noClient, "a.test"));
  EXPECT_FALSE(d->TenantDriver(ctx, nullptr, "a.test"));
}

TEST_F(Dispatch, OtherHostsFallBackAndBrokenProvidersAreRetried) {
  tenant("b", "b.test", "ten-b");
  auto d = dispatcher();
  auto r = http::NewRequest("GET", "/api/auth/oidc/start");
  r.host = "nobody.test";
  http::ResponseRecorder w;
  EXPECT_EQ(d->StartFlow(w, r).error().message(), "oidc: no identity provider for this host");
  EXPECT_EQ(d->EndSessionURL(r, "x.y.z", ""), "");

  // A tenant whose provider cannot be discovered: each request tries again.
  model::Provider broken;
  broken.Slug = broken.Realm = "c";
  broken.Name = "C";
  broken.Host = "c.test";
  broken.Enabled = true;
  broken.AuthType = "oidc";
  broken.OIDCIssuer = ot::TestProvider().issuer + "/missing";
  broken.OIDCClientID = "ten-c";
  auto made = store->CreateProvider(ctx, broken);
  ASSERT_TRUE(made);
  for (int i = 0; i < 2; ++i) {
    auto e = d->TenantDriver(ctx, &*made, "c.test");
    ASSERT_FALSE(e);
    EXPECT_TRUE(base::Contains(e.error().message(), "oidc: discover provider")) << e.error().message();
  }
  // Guarded, a tenant's provider on this machine is not reached.
  auto g = dispatcher(nullptr, true);
  auto b = store->GetProviderByHost(ctx, "b.test");
  ASSERT_TRUE(b && *b);
  EXPECT_FALSE(g->TenantDriver(ctx, &**b, "b.test"));
}

TEST_F(Dispatch, RequestHostDropsThePortAndTheCase) {
  auto r = http::NewRequest("GET", "/");
  for (auto [in, out] : std::vector<std::pair<std::string, std::string>>{
           {"Files.Example:8080", "files.example"}, {"files.example", "files.example"}, {"[::1]:8443", "[::1]"}, {"", ""}}) {
    r.host = in;
    EXPECT_EQ(RequestHost(r), out) << in;
  }
}

}  // namespace
}  // namespace tavmo::auth::multioidc
