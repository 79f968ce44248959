#include "content/cloud/service.h"

#include <charconv>
#include <regex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "catalogue/db/store.h"
#include "content/mailer/mailer.h"
#include "content/templates/renderer.h"
#include "edge/srvtext/srvtext.h"
#include "kit/tenant/realm.h"
#include "lib/crypto/hash.h"
#include "lib/crypto/random.h"

namespace tavmo::cloud {

namespace {

constexpr std::string_view kReserved[] = {"admin", "api", "www", "mail", "cloud", "billing", "status", "default"};

base::Error invalid(std::string_view detail) {
  return base::Error(fmt::format("{}: {}", ErrInvalidInput.message(), detail)).WithSentinel(ErrInvalidInput);
}
base::Error conflict(std::string_view detail) {
  return base::Error(fmt::format("{}: {}", ErrConflict.message(), detail)).WithSentinel(ErrConflict);
}

// One address: a local part and a domain, no blanks, brackets or controls.
bool plainEmail(std::string_view a) {
  if (a.empty() || a.size() > 254) return false;
  for (unsigned char c : a)
    if (c <= ' ' || c == '<' || c == '>' || c == '(' || c == ')' || c == ',' || c == ';' || c == '"' || c == 127)
      return false;
  size_t at = a.find('@');
  if (at == std::string_view::npos || at == 0 || at + 1 >= a.size() || a.find('@', at + 1) != std::string_view::npos)
    return false;
  std::string_view domain = a.substr(at + 1);
  return domain.front() != '.' && domain.back() != '.' && domain.find("..") == std::string_view::npos;
}

class mailSender final : public templates::MessageSender {
 public:
  explicit mailSender(mailer::Service* m) : m_(m) {}
  base::Status SendMessage(const base::Context& ctx, std::string_view to, const mailer::Message& m) override {
    return m_->SendMessage(ctx, to, m);
  }

 private:
  mailer::Service* m_;
};

struct event {
  std::string id, type, ref, customer, subscription, paymentStatus, plan;
};

std::string textOf(const nlohmann::json& o, const char* key) {
  auto it = o.find(key);
  return (it != o.end() && it->is_string()) ? it->get<std::string>() : std::string();
}

std::optional<event> decodeEvent(std::string_view body) {
  nlohmann::json doc = nlohmann::json::parse(body, nullptr, false);
  if (!doc.is_object()) return std::nullopt;
  event e;
  e.id = textOf(doc, "id");
  e.type = textOf(doc, "type");
  auto data = doc.find("data");
  if (data != doc.end() && data->is_object()) {
    auto obj = data->find("object");
    if (obj != data->end() && obj->is_object()) {
      e.ref = textOf(*obj, "client_reference_id");
      e.customer = textOf(*obj, "customer");
      e.subscription = textOf(*obj, "subscription");
      e.paymentStatus = textOf(*obj, "payment_status");
      auto meta = obj->find("metadata");
      if (meta != obj->end() && meta->is_object()) e.plan = textOf(*meta, "plan");
    }
  }
  return e;
}

}  // namespace

nlohmann::json ToJSON(const SignupResult& r) {
  nlohmann::json o{{"tenant_id", r.ProviderID}, {"slug", r.Slug}, {"plan", r.Plan}, {"mail_sent", r.MailSent}};
  if (!r.Host.empty()) o["host"] = r.Host;
  if (!r.VerifyToken.empty()) o["verify_token"] = r.VerifyToken;
  return o;
}

bool ReservedSlug(std::string_view slug) {
  for (auto r : kReserved)
    if (r == slug) return true;
  return false;
}

bool SlugShaped(std::string_view slug) {
  static const std::regex re{std::string(kSlugPattern)};
  return std::regex_match(slug.begin(), slug.end(), re);
}

Service::Service(std::shared_ptr<db::Store> store, std::shared_ptr<mailer::Service> mail, std::string_view plans_json,
                 std::string_view base_host, base::Logger log)
    : store_(std::move(store)), mail_(std::move(mail)), log_(std::move(log)) {
  std::string_view host = base_host;
  if (host.starts_with('.')) host.remove_prefix(1);
  baseHost_ = std::string(base::TrimSpace(host));
  auto plans = ParsePlans(plans_json);
  if (plans) {
    plans_ = std::move(*plans);
  } else {
    plansErr_ = plans.error().message();
    log_.Warn("cloud: falling back to default plan catalog", {{"error", plansErr_}});
    plans_ = DefaultPlans();
  }
}

std::optional<Plan> Service::SignupPlan() const {
  for (const auto& p : plans_)
    if (base::TrimSpace(p.StripePriceID).empty()) return p;
  return std::nullopt;
}

std::optional<Plan> Service::FindPlan(std::string_view id) const {
  for (const auto& p : plans_)
    if (p.ID == id) return p;
  return std::nullopt;
}

bool Service::mailReady(const base::Context& ctx) const { return mail_ && mail_->Ready(ctx); }

base::Status Service::sendMail(const base::Context& ctx, std::string_view to, std::string_view slug,
                               std::string_view token, std::string_view lang) const {
  tmpl::Object verify{{"token", tmpl::Value(std::string(token))}, {"ttl", tmpl::Value(std::string("24h0m0s"))}};
  if (!VerifyPage.empty()) verify["url"] = tmpl::Value(VerifyPage + "?token=" + std::string(token));
  tmpl::Object data{{"tenant", tmpl::Value(tmpl::Object{{"slug", tmpl::Value(std::string(slug))}})},
                    {"verify", tmpl::Value(std::move(verify))}};
  templates::Target target;
  target.TenantID = 0;
  target.Lang = srvtext::Pick({std::string(lang)});
  mailSender sender(mail_.get());
  return templates::Send(mailer::WithLanguage(ctx, target.Lang), Templates.get(), &sender, to, target,
                         "mail.cloud_verify", data);
}

base::Result<std::string> Service::mintVerifyToken(int64_t provider_id, std::string_view email) {
  std::string raw = TRY(crypto::RandomBytes(32));
  std::string token = base::HexEncode(raw);
  std::lock_guard lock(mu_);
  pending_[crypto::Sha256Hex(token)] = Pending{provider_id, std::string(email), Now() + kVerifyTTL};
  return token;
}

void Service::forget(std::string_view token) {
  std::lock_guard lock(mu_);
  pending_.erase(crypto::Sha256Hex(token));
}

base::Result<SignupResult> Service::Signup(const base::Context& ctx, std::string_view email_in, std::string_view slug_in,
                                           std::string_view name, std::string_view lang) {
  std::string email = base::ToLower(base::TrimSpace(email_in));
  bool emailOK = ValidEmail ? ValidEmail(email) : plainEmail(email);
  if (email.empty() || !emailOK) return base::Fail(invalid("valid email required"));
  std::string slug = base::ToLower(base::TrimSpace(slug_in));
  if (!SlugShaped(slug)) return base::Fail(invalid(fmt::format("slug must match {}", kSlugPattern)));
  if (ReservedSlug(slug)) return base::Fail(invalid(fmt::format("slug \"{}\" is reserved", slug)));
  auto plan = SignupPlan();
  if (!plan) return base::Fail(invalid("the plan catalogue has no plan a signup can start on"));
  if (auto had = TRY(store_->GetProviderBySlug(ctx, slug)); had) return base::Fail(conflict(fmt::format("slug \"{}\" is taken", slug)));
  if (auto st = tenant::CheckRealm(slug); !st)
    return base::Fail(invalid(fmt::format("slug \"{}\" cannot be a realm: {}", slug, st.error().message())));
  if (auto had = TRY(store_->GetProviderByRealm(ctx, slug)); had)
    return base::Fail(conflict(fmt::format("slug \"{}\" is taken", slug)));
  // Without mail that can go out, nobody proves the address: no tenant is
  // made at all.
  if (!ReturnTokenWithoutMail && !mailReady(ctx)) return base::Fail(ErrMailUnavailable);

  model::Provider p;
  p.Slug = slug;
  p.Realm = slug;
  std::string trimmed(base::TrimSpace(name));
  p.Name = trimmed.empty() ? slug : trimmed;
  p.Host = baseHost_.empty() ? "" : slug + "." + baseHost_;
  p.AuthType = "local";
  p.Enabled = false;
  auto made = store_->CreateProvider(ctx, p);
  if (!made) return base::Fail(conflict(made.error().message()));
  int64_t id = made->ID;
  // A sign-up that cannot finish takes its disabled tenant away again, so
  // the slug is free for the next try.
  auto undo = [&] { (void)store_->DeleteProvider(ctx, id); };
  if (auto st = store_->SetProviderPlan(ctx, id, plan->ID, LimitsJSON(plan->Limits).dump(), ""); !st) {
    undo();
    return base::Fail(st.error());
  }
  auto token = mintVerifyToken(id, email);
  if (!token) {
    undo();
    return base::Fail(token.error());
  }
  log_.Info("cloud: signup verification token minted", {{"slug", slug}, {"email", email}});

  SignupResult out;
  out.ProviderID = id;
  out.Slug = slug;
  out.Host = p.Host;
  out.Plan = plan->ID;
  if (mailReady(ctx)) {
    auto sent = sendMail(ctx, email, slug, *token, lang);
    out.MailSent = sent.has_value();
    if (!sent) log_.Warn("cloud: the confirmation mail did not go out", {{"slug", slug}, {"err", sent.error()}});
  }
  if (!out.MailSent) {
    if (!ReturnTokenWithoutMail) {
      forget(*token);
      undo();
      return base::Fail(ErrMailUnavailable);
    }
    out.VerifyToken = *token;
  }
  return out;
}

base::Result<model::Provider> Service::Verify(const base::Context& ctx, std::string_view token_in) {
  std::string_view token = base::TrimSpace(token_in);
  std::optional<Pending> live;
  if (!token.empty()) {
    std::lock_guard lock(mu_);
    auto it = pending_.find(crypto::Sha256Hex(token));
    if (it != pending_.end()) {
      if (it->second.ExpiresAt >= Now()) live = it->second;
      pending_.erase(it);
    }
  }
  if (!live) return base::Fail(ErrUnknownOrExpired);
  auto p = store_->GetProvider(ctx, live->ProviderID);
  if (!p) return base::Fail(ErrUnknownOrExpired);
  p->Enabled = true;
  TRY(store_->UpdateProvider(ctx, *p));
  log_.Info("cloud: tenant verified + enabled", {{"slug", p->Slug}});
  return *p;
}

base::Result<std::string> Service::Checkout(
    const base::Context& ctx, const StripeClient& stripe, std::string_view slug, std::string_view plan_id,
    const std::function<std::string(const base::Context&, int64_t)>& origin) const {
  if (!stripe.Configured()) return base::Fail(ErrStripeNotConfigured);
  auto plan = FindPlan(base::TrimSpace(plan_id));
  if (!plan || base::TrimSpace(plan->StripePriceID).empty())
    return base::Fail(invalid("unknown plan or plan has no stripe_price_id"));
  auto p = TRY(store_->GetProviderBySlug(ctx, base::ToLower(base::TrimSpace(slug))));
  if (!p) return base::Fail(invalid(fmt::format("unknown tenant \"{}\"", std::string(slug))));
  std::string o = origin ? origin(ctx, p->ID) : std::string();
  auto [success, cancel] = ReturnURLs(o);
  return stripe.CreateCheckoutSession(ctx, plan->StripePriceID, success, cancel, std::to_string(p->ID), plan->ID);
}

base::Result<bool> Service::ApplyStripeEvent(const base::Context& ctx, std::string_view body) const {
  auto e = decodeEvent(body);
  if (!e) return base::Fail(invalid("event is not JSON"));
  if (e->type != "checkout.session.completed" || e->paymentStatus != "paid") return false;
  std::string_view ref = base::TrimSpace(e->ref);
  int64_t id = 0;
  auto [ptr, ec] = std::from_chars(ref.data(), ref.data() + ref.size(), id);
  if (ref.empty() || ec != std::errc() || ptr != ref.data() + ref.size() || id <= 0)
    return base::Fail(invalid("checkout session names no tenant"));
  auto plan = FindPlan(base::TrimSpace(e->plan));
  if (!plan || base::TrimSpace(plan->StripePriceID).empty()) return base::Fail(invalid("checkout session names no paid plan"));
  auto p = store_->GetProvider(ctx, id);
  if (!p) return base::Fail(invalid(fmt::format("unknown tenant {}", id)));
  // Only a tenant made by the sign-up has a plan: an event can never give
  // the platform's own tenant, or one an operator made, plan limits.
  auto had = TRY(store_->GetProviderPlan(ctx, id));
  if (p->IsSupertenant || had.Plan.empty()) return base::Fail(invalid(fmt::format("tenant {} is not a hosted tenant", id)));
  std::string ref2 = !e->subscription.empty() ? e->subscription : e->customer;
  TRY(store_->SetProviderPlan(ctx, id, plan->ID, LimitsJSON(plan->Limits).dump(), ref2));
  log_.Info("cloud: plan changed by a verified stripe event", {{"slug", p->Slug}, {"plan", plan->ID}, {"event", e->id}});
  return true;
}

}  // namespace tavmo::cloud
