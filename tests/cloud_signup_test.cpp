// test-peer: paypeer
// The hosted sign-up through the executable: sign-up with the confirmation
// mail caught by the private SMTP sink, the code from the mail enabling the
// tenant, card checkout at the project's test payment provider and its
// signed events changing the plan, with the refusals on the way (taken and
// reserved slugs, mail that cannot go out, bad and stale signatures, a
// provider that refuses or stops answering, too many sign-ups).
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/pay_peer.h"
#include "support/smtp_sink.h"
#include "support/tenant_exe.h"

namespace tavmo {
namespace {

using json = nlohmann::json;
using testproc::PayPeer;
using testproc::SmtpSink;

constexpr const char* kPlans =
    R"([{"id":"free","name":"Free"},)"
    R"({"id":"pro","name":"Pro","price_monthly":"9 EUR","stripe_price_id":"price_1","limits":{"storage_bytes":107374182400}},)"
    R"({"id":"odd","name":"Odd","stripe_price_id":"bad_1"}])";

class CloudSignup : public testproc::TenantExe {
 protected:
  CloudSignup() : TenantExe("cloud_signup", "op@cloud.test", "Operator-Pass-1") {}

  reply post(const std::string& path, const json& body) { return call("", "POST", path, body); }
  std::string row(const std::string& slug) {
    return sql("SELECT enabled || '|' || COALESCE(plan,'') || '|' || COALESCE(billing_ref,'') FROM providers WHERE slug=?",
               {slug});
  }
  // The confirmation code in the n-th mail.
  static std::string codeIn(const SmtpSink& sink, int n) {
    std::string text = testproc::MailPart(sink.message(n), "text/plain");
    std::smatch m;
    if (!std::regex_search(text, m, std::regex("[0-9a-f]{64}"))) return "";
    return m.str();
  }
  // GET of a checkout address at the payment provider, as the payer's
  // browser opens it.
  static testproc::Answer pay(const PayPeer& peer, const std::string& url, const std::string& query) {
    std::string path = url.substr(peer.base().size());
    return testproc::Send(peer.port(), "GET", path + "?" + query);
  }
};

TEST_F(CloudSignup, SignUpConfirmAndPayByCard) {
  SmtpSink sink(work / "smtp");
  if (!sink.skip().empty()) GTEST_SKIP() << "no SMTP sink: " << sink.skip();
  PayPeer peer("signup");
  if (!peer.skip().empty()) GTEST_SKIP() << "no payment provider: " << peer.skip();
  launch({"TAVMO_CLOUD=1", "TAVMO_MULTI_TENANT=true", "TAVMO_CLOUD_BASE_HOST=.cloud.example",
          std::string("TAVMO_CLOUD_PLANS=") + kPlans, "STRIPE_SECRET=sk_test", "STRIPE_WEBHOOK_SECRET=whsec",
          "TAVMO_CLOUD_PAYMENT_API_BASE=" + peer.base(), "TAVMO_SMTP_HOST=127.0.0.1", "TAVMO_SMTP_PORT=" + sink.port(),
          "TAVMO_SMTP_FROM=Cloud <noreply@cloud.test>", "TAVMO_PUBLIC_URL=https://www.cloud.example"});
  ASSERT_TRUE(testproc::SmtpVerified([&](const std::string& q) { return sql(q); })) << proc->Log();
  peer.PostEventsTo("http://127.0.0.1:" + std::to_string(proc->port()) + "/api/cloud/billing/webhook");

  auto status = call("", "GET", "/api/cloud/status");
  ASSERT_EQ(status.status, 200) << status.text;
  EXPECT_EQ(status.body, (json{{"enabled", true}, {"multi_tenant", true}, {"plans", 3}, {"stripe_configured", true},
                               {"signup_url", "/api/cloud/signup"}}));
  auto plans = call("", "GET", "/api/cloud/plans");
  ASSERT_EQ(plans.body["plans"].size(), 3u) << plans.text;
  EXPECT_EQ(plans.body["plans"][1]["limits"]["storage_bytes"], 107374182400);

  // Sign-up: the tenant is made disabled on the free plan, the code goes
  // by mail and never into the answer.
  auto up = post("/api/cloud/signup", {{"email", "Ann@Example.org"}, {"slug", " Acme "}});
  ASSERT_EQ(up.status, 202) << up.text;
  EXPECT_EQ(up.body["slug"], "acme");
  EXPECT_EQ(up.body["host"], "acme.cloud.example");
  EXPECT_EQ(up.body["plan"], "free");
  EXPECT_EQ(up.body["mail_sent"], true);
  EXPECT_FALSE(up.body.contains("verify_token")) << up.text;
  ASSERT_EQ(sink.Taken(), 1);
  EXPECT_NE(testproc::ReadText(sink.mail(1, ".env")).find("ann@example.org"), std::string::npos);
  std::string code = codeIn(sink, 1);
  ASSERT_EQ(code.size(), 64u) << sink.message(1);
  EXPECT_NE(testproc::MailPart(sink.message(1), "text/plain").find("https://www.cloud.example/signup/verify?token=" + code),
            std::string::npos)
      << sink.message(1);
  EXPECT_EQ(proc->Log().find(code), std::string::npos) << "the code is in the log";
  EXPECT_EQ(row("acme"), "0|free|");
  std::string acme = sql("SELECT id FROM providers WHERE slug='acme'");

  struct Refusal {
    json body;
    int status;
    std::string says;
  } refusals[] = {
      {{{"email", "bob@example.org"}, {"slug", "ACME"}}, 409, "cloud: conflict: slug \"acme\" is taken"},
      {{{"email", "bob@example.org"}, {"slug", "billing"}}, 400, "cloud: invalid input: slug \"billing\" is reserved"},
      {{{"email", "bob@example.org"}, {"slug", "a"}}, 400, "cloud: invalid input: slug must match ^[a-z0-9][a-z0-9-]{1,62}$"},
      {{{"email", "bob at example.org"}, {"slug", "bob"}}, 400, "cloud: invalid input: valid email required"},
  };
  for (const auto& r : refusals) {
    auto got = post("/api/cloud/signup", r.body);
    EXPECT_EQ(got.status, r.status) << r.body.dump() << ": " << got.text;
    EXPECT_EQ(got.body.value("error", ""), r.says) << got.text;
  }
  auto notJSON = testproc::Send(proc->port(), "POST", "/api/cloud/signup", "Content-Type: application/json\r\n", "{");
  EXPECT_EQ(notJSON.status, 400);
  EXPECT_EQ(testproc::ErrorCode(notJSON), "bad json");
  EXPECT_EQ(sink.Taken(), 1);

  // The code works once.
  auto on = post("/api/cloud/verify", {{"token", code}});
  ASSERT_EQ(on.status, 200) << on.text;
  EXPECT_EQ(on.body, (json{{"ok", true}, {"slug", "acme"}, {"enabled", true}}));
  EXPECT_EQ(row("acme"), "1|free|");
  EXPECT_EQ(post("/api/cloud/verify", {{"token", code}}).status, 404);
  EXPECT_EQ(post("/api/cloud/verify", json::object()).body.value("error", ""), "token required");

  // Checkout: the provider is asked with the key, the sorted form and the
  // tenant's id; the payer's page posts the signed event.
  auto out = post("/api/cloud/billing/checkout", {{"tenant", "ACME"}, {"plan", " pro"}});
  ASSERT_EQ(out.status, 200) << out.text;
  std::string url = out.body.value("checkout_url", "");
  ASSERT_EQ(url.rfind(peer.base() + "/pay/", 0), 0u) << out.text;
  json asked = peer.Last("form");
  EXPECT_EQ(asked["auth"], "Bearer sk_test");
  EXPECT_EQ(asked["sorted"], true);
  EXPECT_EQ(asked["content_type"], "application/x-www-form-urlencoded");
  EXPECT_EQ(asked["form"], (json{{"mode", "subscription"},
                                 {"line_items[0][price]", "price_1"},
                                 {"line_items[0][quantity]", "1"},
                                 {"client_reference_id", acme},
                                 {"metadata[plan]", "pro"},
                                 {"success_url", "https://acme.cloud.example/?billing=done&session_id={CHECKOUT_SESSION_ID}"},
                                 {"cancel_url", "https://acme.cloud.example/?billing=cancelled"}}));

  // Refused deliveries first: nothing changes.
  struct Delivery {
    std::string query;
    int status;
    std::string answer;
    int page;  // the payer's: sent back (303) once the server took the event
  } refused[] = {
      {"result=paid&sign=bad", 400, "cloud: stripe webhook signature does not verify", 200},
      {"result=paid&sign=old", 400, "cloud: stripe webhook signature does not verify", 200},
      {"result=unpaid", 200, "ignored", 303},
  };
  for (const auto& d : refused) {
    auto page = pay(peer, url, d.query);
    EXPECT_EQ(page.status, d.page) << d.query << ": " << page.body;
    json got = peer.Last("delivery");
    EXPECT_EQ(got["delivery"], d.status) << d.query << ": " << got.dump();
    json said = json::parse(got.value("answer", ""), nullptr, false);
    EXPECT_EQ(said.value(d.status == 200 ? "status" : "error", ""), d.answer) << got.dump();
    EXPECT_EQ(row("acme"), "1|free|") << d.query;
  }
  // Payment: the plan changes, the payer goes back to the tenant.
  auto paid = pay(peer, url, "result=paid");
  EXPECT_EQ(paid.status, 303) << paid.body;
  EXPECT_TRUE(paid.HasHeader("Location: https://acme.cloud.example/?billing=done&session_id=" +
                             url.substr(url.rfind('/') + 1)))
      << paid.head;
  json delivered = peer.Last("delivery");
  EXPECT_EQ(delivered["delivery"], 200) << delivered.dump();
  EXPECT_EQ(json::parse(delivered.value("answer", "")).value("status", ""), "applied");
  std::string ref = delivered["event"]["data"]["object"]["subscription"];
  EXPECT_EQ(row("acme"), "1|pro|" + ref);
  EXPECT_EQ(sql("SELECT limits_json FROM providers WHERE slug='acme'"), R"({"storage_bytes":107374182400})");
  EXPECT_TRUE(proc->WaitForLog("cloud: plan changed by a verified stripe event")) << proc->Log();
  // The same event again (a replay inside the signature's five minutes, or
  // the provider's own second delivery) stores the same plan again.
  auto again = testproc::Send(peer.port(), "POST", "/replay");
  EXPECT_EQ(json::parse(again.body).value("delivery", 0), 200) << again.body;
  EXPECT_EQ(row("acme"), "1|pro|" + ref);

  // The provider refusing, then not answering: 502, nothing stored.
  auto odd = post("/api/cloud/billing/checkout", {{"tenant", "acme"}, {"plan", "odd"}});
  EXPECT_EQ(odd.status, 502) << odd.text;
  EXPECT_EQ(odd.body.value("error", "").rfind("cloud: stripe: checkout session: 400 Bad Request: {", 0), 0u) << odd.text;
  EXPECT_NE(odd.text.find("No such price"), std::string::npos) << odd.text;
  for (auto [tenant, plan, status] : {std::tuple{"acme", "free", 400}, std::tuple{"nobody", "pro", 400}}) {
    EXPECT_EQ(post("/api/cloud/billing/checkout", {{"tenant", tenant}, {"plan", plan}}).status, status) << tenant << plan;
  }
  peer.Freeze(true);
  auto frozen = testproc::SendAsWithin(90, proc->port(), "127.0.0.1", "POST", "/api/cloud/billing/checkout",
                                       "Content-Type: application/json\r\n", R"({"tenant":"acme","plan":"pro"})");
  peer.Freeze(false);
  EXPECT_EQ(frozen.status, 502) << frozen.body;
  EXPECT_EQ(row("acme"), "1|pro|" + ref);

  // Mail that cannot go out: no tenant is made, the slug stays free.
  sink.Stop();
  auto noMail = post("/api/cloud/signup", {{"email", "cy@example.org"}, {"slug", "beta"}});
  EXPECT_EQ(noMail.status, 503) << noMail.text;
  EXPECT_EQ(noMail.body.value("error", ""), "mail_unavailable") << noMail.text;
  EXPECT_EQ(sql("SELECT count(*) FROM providers WHERE slug='beta'"), "0");

  // Ten sign-ups an hour from one address, refusals counted.
  int tries = 1 + 4 + 1 + 1;  // made, refused, not JSON, no mail
  for (; tries < 10; tries++) EXPECT_EQ(post("/api/cloud/signup", {{"email", "x@example.org"}, {"slug", "x"}}).status, 400);
  auto limited = post("/api/cloud/signup", {{"email", "x@example.org"}, {"slug", "gamma"}});
  EXPECT_EQ(limited.status, 429) << limited.text;
}

// Without payment keys, with a catalogue that does not parse, with codes
// handed back for a server without mail, and with the sign-up off.
TEST_F(CloudSignup, WithoutPaymentMailOrSignUp) {
  launch({"TAVMO_CLOUD=1", "TAVMO_MULTI_TENANT=true", "TAVMO_CLOUD_PLANS=[]"});
  auto status = call("", "GET", "/api/cloud/status");
  ASSERT_EQ(status.status, 200) << status.text;
  EXPECT_EQ(status.body["plans"], 1);
  EXPECT_EQ(status.body["stripe_configured"], false);
  EXPECT_NE(status.body.value("plans_error", "").find("empty plan list"), std::string::npos) << status.text;
  auto checkout = testproc::Send(proc->port(), "POST", "/api/cloud/billing/checkout", "Content-Type: application/json\r\n",
                                 "not json");
  EXPECT_EQ(checkout.status, 503) << checkout.body;
  EXPECT_EQ(testproc::ErrorCode(checkout), "stripe not configured");
  EXPECT_EQ(testproc::Send(proc->port(), "POST", "/api/cloud/billing/webhook", "", "{}").status, 503);
  auto noMail = post("/api/cloud/signup", {{"email", "ann@example.org"}, {"slug", "acme"}});
  EXPECT_EQ(noMail.status, 503) << noMail.text;
  EXPECT_EQ(sql("SELECT count(*) FROM providers WHERE slug='acme'"), "0");

  // A payment key without the events' key: events answer 503.
  launch({"TAVMO_CLOUD=1", "TAVMO_MULTI_TENANT=true", "STRIPE_SECRET=sk_test", "TAVMO_CLOUD_DEV_RETURN_TOKEN=1"});
  auto hook = testproc::Send(proc->port(), "POST", "/api/cloud/billing/webhook", "", "{}");
  EXPECT_EQ(hook.status, 503);
  EXPECT_EQ(testproc::ErrorCode(hook), "cloud: stripe webhook signing secret not configured");
  EXPECT_NE(proc->Log().find("cloud.dev_return_token"), std::string::npos) << proc->Log();
  auto up = post("/api/cloud/signup", {{"email", "ann@example.org"}, {"slug", "acme"}, {"name", "Acme Ltd"}});
  ASSERT_EQ(up.status, 202) << up.text;
  EXPECT_EQ(up.body["mail_sent"], false);
  std::string code = up.body.value("verify_token", "");
  EXPECT_EQ(code.size(), 64u) << up.text;
  EXPECT_FALSE(up.body.contains("host"));
  EXPECT_EQ(sql("SELECT enabled || '|' || name || '|' || plan FROM providers WHERE slug='acme'"), "0|Acme Ltd|free");
  EXPECT_EQ(post("/api/cloud/verify", {{"token", code}}).status, 200);

  launch({"TAVMO_MULTI_TENANT=true"});
  EXPECT_EQ(call("", "GET", "/api/cloud/status").status, 404);
}

}  // namespace
}  // namespace tavmo
