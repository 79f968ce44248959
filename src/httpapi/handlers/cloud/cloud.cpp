#include "httpapi/handlers/cloud/cloud.h"

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "edge/clientip/clientip.h"
#include "httpapi/handlers/kit/answers.h"
#include "httpapi/handlers/kit/lang.h"
#include "lib/http/answers.h"
#include "lib/http/request.h"

namespace tavmo::handlers::cloud {

namespace cl = tavmo::cloud;
using json = nlohmann::json;

namespace {

constexpr size_t kJSONLimit = 64 << 10;

void refuse(http::ResponseWriter& w, int status, std::string_view text) { kit::WriteErrorText(w, status, text); }

void refuseError(http::ResponseWriter& w, const base::Error& err, bool upstream = false) {
  int status = StatusOf(err);
  if (upstream && status == 500) status = 502;
  refuse(w, status, err.message());
}

// Too many from this address: 429 with the wait.
bool limited(http::ResponseWriter& w, http::Request& r, kit::IPLimiter& l, int retry_seconds) {
  if (l.allow(clientip::Of(r))) return false;
  w.Header().Set("Retry-After", std::to_string(retry_seconds));
  refuse(w, 429, "too many requests");
  return true;
}

std::string textOf(const json& o, const char* key) {
  auto it = o.find(key);
  return (it != o.end() && it->is_string()) ? it->get<std::string>() : std::string();
}

}  // namespace

int StatusOf(const base::Error& err) {
  if (base::Is(err, cl::ErrInvalidInput)) return 400;
  if (base::Is(err, cl::ErrConflict)) return 409;
  if (base::Is(err, cl::ErrUnknownOrExpired)) return 404;
  if (base::Is(err, cl::ErrStripeNotConfigured) || base::Is(err, cl::ErrWebhookSecretMissing) ||
      base::Is(err, cl::ErrMailUnavailable))
    return 503;
  return 500;
}

Cloud::Cloud() : signups(std::chrono::hours(1), kSignupsPerHour), verifies(std::chrono::minutes(10), kVerifiesPerTenMinutes) {}

void Cloud::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
  std::string rest = r.PathValue("*");
  while (!rest.empty() && rest.back() == '/') rest.pop_back();
  struct Route {
    const char* method;
    const char* path;
    void (Cloud::*fn)(http::ResponseWriter&, http::Request&);
  };
  static constexpr Route kRoutes[] = {
      {"GET", "status", &Cloud::Status},          {"GET", "plans", &Cloud::Plans},
      {"POST", "signup", &Cloud::Signup},         {"POST", "verify", &Cloud::Verify},
      {"POST", "billing/checkout", &Cloud::Checkout}, {"POST", "billing/webhook", &Cloud::Webhook},
  };
  bool known = false;
  for (const auto& route : kRoutes) {
    if (rest != route.path) continue;
    known = true;
    if (r.method == route.method || (r.method == "HEAD" && std::string_view(route.method) == "GET")) {
      return (this->*route.fn)(w, r);
    }
  }
  if (known) {
    w.WriteHeader(405);
    return;
  }
  http::NotFound(w, r);
}

void Cloud::Status(http::ResponseWriter& w, http::Request&) {
  json o{{"enabled", true},
         {"multi_tenant", MultiTenant},
         {"plans", Svc->Plans().size()},
         {"stripe_configured", stripeReady()},
         {"signup_url", "/api/cloud/signup"}};
  if (!Svc->PlansError().empty()) o["plans_error"] = Svc->PlansError();
  kit::WriteJSON(w, 200, o);
}

void Cloud::Plans(http::ResponseWriter& w, http::Request&) {
  json list = json::array();
  for (const auto& p : Svc->Plans()) list.push_back(cl::ToJSON(p));
  kit::WriteJSON(w, 200, json{{"plans", std::move(list)}});
}

void Cloud::Signup(http::ResponseWriter& w, http::Request& r) {
  if (limited(w, r, signups, 3600)) return;
  auto body = kit::ReadJSONObject(r, kJSONLimit);
  if (!body) return refuse(w, 400, "bad json");
  std::string locale = textOf(*body, "locale");
  std::vector<std::string> preferred;
  if (!base::TrimSpace(locale).empty()) preferred.emplace_back(base::TrimSpace(locale));
  std::string lang = kit::RequestLang(r, preferred);
  auto got = Svc->Signup(r.Context(), textOf(*body, "email"), textOf(*body, "slug"), textOf(*body, "name"), lang);
  if (!got) return refuseError(w, got.error());
  kit::WriteJSON(w, 202, cl::ToJSON(*got));
}

void Cloud::Verify(http::ResponseWriter& w, http::Request& r) {
  if (limited(w, r, verifies, 600)) return;
  auto body = kit::ReadJSONObject(r, kJSONLimit);
  std::string token = body ? textOf(*body, "token") : std::string();
  if (base::TrimSpace(token).empty()) return refuse(w, 400, "token required");
  auto got = Svc->Verify(r.Context(), token);
  if (!got) return refuseError(w, got.error());
  kit::WriteJSON(w, 200, json{{"ok", true}, {"slug", got->Slug}, {"enabled", got->Enabled}});
}

void Cloud::Checkout(http::ResponseWriter& w, http::Request& r) {
  if (!stripeReady()) return refuse(w, 503, "stripe not configured");
  auto body = kit::ReadJSONObject(r, kJSONLimit);
  if (!body) return refuse(w, 400, "bad json");
  auto got = Svc->Checkout(r.Context(), *Stripe, textOf(*body, "tenant"), textOf(*body, "plan"), Origin);
  if (!got) return refuseError(w, got.error(), true);
  kit::WriteJSON(w, 200, json{{"checkout_url", *got}});
}

void Cloud::Webhook(http::ResponseWriter& w, http::Request& r) {
  if (!stripeReady()) return refuse(w, 503, "stripe not configured");
  if (WebhookSecret.empty()) return refuse(w, 503, cl::ErrWebhookSecretMissing.message());
  auto body = http::ReadBody(r, kWebhookBodyLimit);
  // A body past the limit is refused as one whose signature cannot hold.
  if (!body && r.body_cap_hit > 0) return refuse(w, 400, cl::ErrWebhookSignature.message());
  if (!body) return refuse(w, 400, "bad body");
  if (auto st = cl::VerifyWebhookSignature(*body, r.header.Get("Stripe-Signature"), WebhookSecret, base::Now()); !st)
    return refuse(w, 400, st.error().message());
  auto applied = Svc->ApplyStripeEvent(r.Context(), *body);
  if (!applied) return refuseError(w, applied.error());
  kit::WriteJSON(w, 200, json{{"status", *applied ? "applied" : "ignored"}});
}

void RegisterCloud(routes::HandlerSet& set, std::shared_ptr<Cloud> h) {
  set.Set("Cloud.Register", [h](http::ResponseWriter& w, http::Request& r) { h->ServeHTTP(w, r); });
}

}  // namespace tavmo::handlers::cloud
