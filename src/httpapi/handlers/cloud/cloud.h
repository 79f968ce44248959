// The hosted sign-up's public endpoints under /api/cloud: status and
// plans, sign-up and confirmation, card checkout of a paid plan and the
// payment provider's signed events. None needs a sign-in; sign-ups and
// confirmations are limited per client address.
//
// The record is built once at start; its limiters guard themselves.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "content/cloud/service.h"
#include "content/cloud/stripe.h"
#include "httpapi/handlers/kit/ip_limiter.h"
#include "httpapi/routes/handler_set.h"
#include "lib/http/handler.h"

namespace tavmo::handlers::cloud {

// At most this many sign-ups an hour and confirmations in ten minutes from
// one client address.
inline constexpr int kSignupsPerHour = 10;
inline constexpr int kVerifiesPerTenMinutes = 30;
// The most of an event body that is read.
inline constexpr int64_t kWebhookBodyLimit = 1 << 20;

class Cloud {
 public:
  Cloud();

  std::shared_ptr<tavmo::cloud::Service> Svc;
  // Absent or without a secret: checkout and events answer 503.
  std::shared_ptr<const tavmo::cloud::StripeClient> Stripe;
  bool MultiTenant = false;
  std::string WebhookSecret;
  // The address a tenant lives at (return addresses of checkout).
  std::function<std::string(const base::Context&, int64_t)> Origin;

  // Everything below /api/cloud.
  void ServeHTTP(http::ResponseWriter& w, http::Request& r);

  void Status(http::ResponseWriter& w, http::Request& r);
  void Plans(http::ResponseWriter& w, http::Request& r);
  void Signup(http::ResponseWriter& w, http::Request& r);
  void Verify(http::ResponseWriter& w, http::Request& r);
  void Checkout(http::ResponseWriter& w, http::Request& r);
  void Webhook(http::ResponseWriter& w, http::Request& r);

  kit::IPLimiter signups;
  kit::IPLimiter verifies;

 private:
  bool stripeReady() const { return Stripe && Stripe->Configured(); }
};

// The status a failure of the sign-up service answers with.
int StatusOf(const base::Error& err);

// Registers "Cloud.Register".
void RegisterCloud(routes::HandlerSet& set, std::shared_ptr<Cloud> h);

}  // namespace tavmo::handlers::cloud
