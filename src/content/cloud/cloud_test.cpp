#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "catalogue/db/sqlstore/store_fixture.h"
#include "catalogue/db/store.h"
#include "content/cloud/plans.h"
#include "content/cloud/service.h"
#include "content/cloud/stripe.h"

namespace tavmo::cloud {
namespace {

using json = nlohmann::json;

TEST(CloudPlans, CatalogueTexts) {
  struct Case {
    const char* text;
    const char* error;  // "" when it parses
    size_t plans;
  } cases[] = {
      {"", "", 1},
      {"  ", "", 1},
      {"[]", "cloud: TAVMO_CLOUD_PLANS: empty plan list", 0},
      {"{", "cloud: TAVMO_CLOUD_PLANS: not valid JSON", 0},
      {R"({"id":"free"})", "cloud: TAVMO_CLOUD_PLANS: not a JSON list", 0},
      {R"([{"id":"pro","stripe_price_id":"price_1"}])",
       "cloud: TAVMO_CLOUD_PLANS: no plan without a stripe_price_id for a signup to start on", 0},
      {R"([{"id":"free"},{"id":" "}])", "cloud: TAVMO_CLOUD_PLANS: plan #1 has no id", 0},
      {R"([{"id":"pro"},{"id":" pro"}])", "cloud: TAVMO_CLOUD_PLANS: duplicate plan id \"pro\"", 0},
      {R"([{"id":"free","limits":{"storage_bytes":"lots"}}])",
       "cloud: TAVMO_CLOUD_PLANS: storage_bytes of plan #0 is not a whole number", 0},
      {R"([{"id":"free"},{"id":"pro","stripe_price_id":"price_1","limits":{"storage_bytes":107374182400}}])", "", 2},
  };
  for (const auto& c : cases) {
    auto got = ParsePlans(c.text);
    if (*c.error) {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().message(), c.error) << c.text;
    } else {
      ASSERT_TRUE(got) << c.text << ": " << got.error().message();
      EXPECT_EQ(got->size(), c.plans) << c.text;
    }
  }
  auto def = ParsePlans("");
  EXPECT_EQ(ToJSON(def->front()), json::parse(R"({"id":"free","name":"Free","limits":{"storage_bytes":1073741824,"max_users":3}})"));
}

TEST(CloudWebhook, SignatureHeaders) {
  const std::string body = R"({"id":"evt_1"})", secret = "whsec";
  const int64_t now = 1800000000;
  auto at = [](int64_t s) { return base::FromUnixSeconds(s); };
  std::string good = SignWebhook(body, secret, now);
  std::string sig = good.substr(good.find("v1=") + 3);
  std::string t = "t=" + std::to_string(now);
  struct Case {
    std::string header;
    int64_t when;
    std::string secret;
    const base::Sentinel* fails;  // null: verifies
  } cases[] = {
      {good, now, secret, nullptr},
      {t + ",v1=" + std::string(64, '0') + ", v1=" + sig, now, secret, nullptr},  // the second matches
      {SignWebhook(body, secret, now - 300), now, secret, nullptr},
      {SignWebhook(body, secret, now + 300), now, secret, nullptr},
      {SignWebhook(body, secret, now - 301), now, secret, &ErrWebhookSignature},
      {SignWebhook(body, secret, now + 301), now, secret, &ErrWebhookSignature},
      {"v1=" + sig, now, secret, &ErrWebhookSignature},               // no timestamp
      {"t=0,v1=" + sig, 0, secret, &ErrWebhookSignature},             // t=0 even at time 0
      {"t=abc,v1=" + sig, now, secret, &ErrWebhookSignature},
      {t, now, secret, &ErrWebhookSignature},                           // no candidate
      {t + ",v1=" + sig.substr(1), now, secret, &ErrWebhookSignature},  // cut
      {good, now, "other", &ErrWebhookSignature},
      {good, now, " whsec ", &ErrWebhookSignature},  // spaces are part of the key
      {SignWebhook(body, " whsec ", now), now, " whsec ", nullptr},
      {good, now, "   ", &ErrWebhookSecretMissing},
      {"t=1,t=" + std::to_string(now) + ",v1=" + sig + ",junk,x=y", now, secret, nullptr},  // a later t wins
  };
  for (const auto& c : cases) {
    auto st = VerifyWebhookSignature(body, c.header, c.secret, at(c.when));
    if (!c.fails) {
      EXPECT_TRUE(st) << c.header << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st) << c.header;
      EXPECT_TRUE(base::Is(st.error(), *c.fails)) << c.header << ": " << st.error().message();
    }
  }
  // A changed body fails.
  EXPECT_FALSE(VerifyWebhookSignature(body + " ", good, secret, at(now)));
}

TEST(CloudWebhook, ReturnAddressesAndAPIBase) {
  auto [ok, cancel] = ReturnURLs(" https://acme.example.org/// ");
  EXPECT_EQ(ok, "https://acme.example.org/?billing=done&session_id={CHECKOUT_SESSION_ID}");
  EXPECT_EQ(cancel, "https://acme.example.org/?billing=cancelled");
  EXPECT_TRUE(CheckAPIBase("https://api.stripe.com"));
  EXPECT_TRUE(CheckAPIBase("http://127.0.0.1:4242"));
  EXPECT_TRUE(CheckAPIBase("http://localhost:4242/"));
  EXPECT_FALSE(CheckAPIBase("http://pay.example.com"));
  EXPECT_FALSE(CheckAPIBase("ftp://127.0.0.1"));
  EXPECT_FALSE(CheckAPIBase(""));
  StripeClient none;
  auto r = none.CreateCheckoutSession(base::Background(), "price_1", "a", "b", "1", "pro");
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrStripeNotConfigured));
  StripeClient plain{"sk_test", "http://pay.example.com", nullptr};
  r = plain.CreateCheckoutSession(base::Background(), "price_1", "a", "b", "1", "pro");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("must be https"), std::string::npos) << r.error().message();
}

constexpr const char* kPlans =
    R"([{"id":"free","name":"Free"},{"id":"pro","name":"Pro","price_monthly":"9 EUR","stripe_price_id":"price_1","limits":{"storage_bytes":107374182400,"max_users":10}}])";

class CloudService : public db::sqlstore::StoreTest {
 protected:
  std::shared_ptr<Service> svc(std::string_view plans = kPlans, std::string_view host = ".cloud.example") {
    auto s = std::make_shared<Service>(store, nullptr, plans, host);
    s->ReturnTokenWithoutMail = true;
    return s;
  }
  std::string event(const std::string& type, const std::string& status, const std::string& ref,
                    const std::string& plan, const std::string& sub = "sub_9", const std::string& cus = "cus_9") {
    json o{{"client_reference_id", ref}, {"payment_status", status}, {"metadata", {{"plan", plan}}}};
    if (!sub.empty()) o["subscription"] = sub;
    if (!cus.empty()) o["customer"] = cus;
    return json{{"id", "evt_1"}, {"type", type}, {"data", {{"object", o}}}}.dump();
  }
};

TEST_F(CloudService, SignupRefusals) {
  auto s = svc();
  ASSERT_TRUE(s->Signup(ctx, "ann@example.org", "taken", "", "en"));
  struct Case {
    const char* email;
    const char* slug;
    const base::Sentinel* is;
    const char* text;
  } cases[] = {
      {"", "acme", &ErrInvalidInput, "cloud: invalid input: valid email required"},
      {"ann", "acme", &ErrInvalidInput, "cloud: invalid input: valid email required"},
      {"a b@example.org", "acme", &ErrInvalidInput, "cloud: invalid input: valid email required"},
      {"ann@example.org", "a", &ErrInvalidInput, "cloud: invalid input: slug must match ^[a-z0-9][a-z0-9-]{1,62}$"},
      {"ann@example.org", "-acme", &ErrInvalidInput, "cloud: invalid input: slug must match ^[a-z0-9][a-z0-9-]{1,62}$"},
      {"ann@example.org", "ac_me", &ErrInvalidInput, "cloud: invalid input: slug must match ^[a-z0-9][a-z0-9-]{1,62}$"},
      {"ann@example.org", " Billing ", &ErrInvalidInput, "cloud: invalid input: slug \"billing\" is reserved"},
      {"ann@example.org", "default", &ErrInvalidInput, "cloud: invalid input: slug \"default\" is reserved"},
      {"ann@example.org", "TAKEN", &ErrConflict, "cloud: conflict: slug \"taken\" is taken"},
      {"ann@example.org", "acme-", &ErrInvalidInput, nullptr},  // the realm rule
  };
  for (const auto& c : cases) {
    auto got = s->Signup(ctx, c.email, c.slug, "", "en");
    ASSERT_FALSE(got) << c.email << " " << c.slug;
    EXPECT_TRUE(base::Is(got.error(), *c.is)) << got.error().message();
    if (c.text) EXPECT_EQ(got.error().message(), c.text);
    else EXPECT_NE(got.error().message().find("cannot be a realm"), std::string::npos) << got.error().message();
  }
  EXPECT_EQ(store->ListProviders(ctx)->size(), 2u);  // the platform's own and "taken"
}

TEST_F(CloudService, SignupWithoutMailMakesNoTenantUnlessTokensAreHandedBack) {
  auto s = svc();
  s->ReturnTokenWithoutMail = false;
  auto refused = s->Signup(ctx, "ann@example.org", "acme", "", "en");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), ErrMailUnavailable));
  EXPECT_FALSE(*store->GetProviderBySlug(ctx, "acme"));

  s->ReturnTokenWithoutMail = true;
  auto got = s->Signup(ctx, " Ann@Example.org ", " Acme ", "  ", "en");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Slug, "acme");
  EXPECT_EQ(got->Host, "acme.cloud.example");
  EXPECT_EQ(got->Plan, "free");
  EXPECT_FALSE(got->MailSent);
  EXPECT_EQ(got->VerifyToken.size(), 64u);
  auto p = *store->GetProviderBySlug(ctx, "acme");
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->Enabled);
  EXPECT_EQ(p->Name, "acme");
  EXPECT_EQ(p->Realm, "acme");
  auto plan = store->GetProviderPlan(ctx, p->ID);
  EXPECT_EQ(plan->Plan, "free");
  EXPECT_EQ(json::parse(plan->Limits), json::parse(R"({})"));  // the configured free plan names no limits

  // The code works once.
  auto on = s->Verify(ctx, " " + got->VerifyToken + " ");
  ASSERT_TRUE(on) << on.error().message();
  EXPECT_TRUE(on->Enabled);
  EXPECT_TRUE((*store->GetProviderBySlug(ctx, "acme"))->Enabled);
  auto again = s->Verify(ctx, got->VerifyToken);
  ASSERT_FALSE(again);
  EXPECT_TRUE(base::Is(again.error(), ErrUnknownOrExpired));
  EXPECT_FALSE(s->Verify(ctx, ""));
}

TEST_F(CloudService, CodesExpireAfterADay) {
  auto s = svc("", "");
  base::Time now = base::Now();
  s->Now = [&] { return now; };
  auto a = s->Signup(ctx, "a@example.org", "late", "", "en");
  auto b = s->Signup(ctx, "b@example.org", "intime", "Intime Ltd", "en");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->Host, "");
  now += kVerifyTTL + base::seconds(1);
  auto late = s->Verify(ctx, a->VerifyToken);
  ASSERT_FALSE(late);
  EXPECT_TRUE(base::Is(late.error(), ErrUnknownOrExpired));
  EXPECT_FALSE((*store->GetProviderBySlug(ctx, "late"))->Enabled);  // kept, disabled
  now -= base::seconds(2);
  EXPECT_FALSE(s->Verify(ctx, a->VerifyToken));  // removed when it was looked up
  EXPECT_TRUE(s->Verify(ctx, b->VerifyToken));
  EXPECT_EQ((*store->GetProviderBySlug(ctx, "intime"))->Name, "Intime Ltd");
  // The default catalogue's plan carries its limits.
  auto plan = store->GetProviderPlan(ctx, a->ProviderID);
  EXPECT_EQ(json::parse(plan->Limits), json::parse(R"({"storage_bytes":1073741824,"max_users":3})"));
}

TEST_F(CloudService, BadCatalogueFallsBack) {
  auto s = svc("[]");
  EXPECT_EQ(s->PlansError(), "cloud: TAVMO_CLOUD_PLANS: empty plan list");
  ASSERT_EQ(s->Plans().size(), 1u);
  EXPECT_EQ(s->SignupPlan()->ID, "free");
}

TEST_F(CloudService, Events) {
  auto s = svc();
  auto made = s->Signup(ctx, "ann@example.org", "acme", "", "en");
  ASSERT_TRUE(made);
  std::string id = std::to_string(made->ProviderID);
  std::string platform = std::to_string((*store->GetSupertenant(ctx))->ID);
  struct Case {
    std::string body;
    std::string fails;  // empty: no error
    bool applied;
  } cases[] = {
      {"not json", "cloud: invalid input: event is not JSON", false},
      {event("invoice.paid", "paid", id, "pro"), "", false},
      {event("checkout.session.completed", "unpaid", id, "pro"), "", false},
      {event("checkout.session.completed", "paid", "", "pro"), "cloud: invalid input: checkout session names no tenant", false},
      {event("checkout.session.completed", "paid", "-3", "pro"), "cloud: invalid input: checkout session names no tenant", false},
      {event("checkout.session.completed", "paid", "12x", "pro"), "cloud: invalid input: checkout session names no tenant", false},
      {event("checkout.session.completed", "paid", id, "free"), "cloud: invalid input: checkout session names no paid plan", false},
      {event("checkout.session.completed", "paid", id, "gold"), "cloud: invalid input: checkout session names no paid plan", false},
      {event("checkout.session.completed", "paid", "99999", "pro"), "cloud: invalid input: unknown tenant 99999", false},
      // The platform's own tenant is never a hosted one.
      {event("checkout.session.completed", "paid", platform, "pro"),
       ("cloud: invalid input: tenant " + platform + " is not a hosted tenant").c_str(), false},
  };
  for (auto& c : cases) {
    auto got = s->ApplyStripeEvent(ctx, c.body);
    if (!c.fails.empty()) {
      ASSERT_FALSE(got) << c.body;
      EXPECT_EQ(got.error().message(), c.fails);
      EXPECT_TRUE(base::Is(got.error(), ErrInvalidInput));
    } else {
      ASSERT_TRUE(got) << c.body << ": " << got.error().message();
      EXPECT_EQ(*got, c.applied) << c.body;
    }
  }
  EXPECT_EQ(store->GetProviderPlan(ctx, made->ProviderID)->Plan, "free");

  // Subscription before customer; the same event twice stores the same.
  for (int i = 0; i < 2; i++) {
    auto got = s->ApplyStripeEvent(ctx, event("checkout.session.completed", "paid", " " + id + " ", " pro "));
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_TRUE(*got);
    auto plan = store->GetProviderPlan(ctx, made->ProviderID);
    EXPECT_EQ(plan->Plan, "pro");
    EXPECT_EQ(plan->BillingRef, "sub_9");
    EXPECT_EQ(json::parse(plan->Limits), json::parse(R"({"storage_bytes":107374182400,"max_users":10})"));
  }
  ASSERT_TRUE(s->ApplyStripeEvent(ctx, event("checkout.session.completed", "paid", id, "pro", "", "cus_9")));
  EXPECT_EQ(store->GetProviderPlan(ctx, made->ProviderID)->BillingRef, "cus_9");
  EXPECT_TRUE(store->GetProviderPlan(ctx, (*store->GetSupertenant(ctx))->ID)->Plan.empty());
}

TEST_F(CloudService, CheckoutRefusals) {
  auto s = svc();
  ASSERT_TRUE(s->Signup(ctx, "ann@example.org", "acme", "", "en"));
  StripeClient none;
  auto r = s->Checkout(ctx, none, "acme", "pro", nullptr);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrStripeNotConfigured));
  StripeClient key{"sk_test", "http://127.0.0.1:1", nullptr};
  for (auto [slug, plan, text] : {std::tuple{"acme", "free", "cloud: invalid input: unknown plan or plan has no stripe_price_id"},
                                  std::tuple{"acme", "gold", "cloud: invalid input: unknown plan or plan has no stripe_price_id"},
                                  std::tuple{"Nobody", "pro", "cloud: invalid input: unknown tenant \"Nobody\""}}) {
    auto got = s->Checkout(ctx, key, slug, plan, nullptr);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), text);
  }
}

}  // namespace
}  // namespace tavmo::cloud
