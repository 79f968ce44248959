// The card-payment provider as the hosted sign-up uses it: checkout
// sessions asked for over its HTTP API, and the signature check of the
// events it posts back (HMAC-SHA256 over "<timestamp>.<body>", the
// timestamp within five minutes of now).
//
// A StripeClient is a plain value; calls share nothing but the HTTP
// client, which is safe for concurrent use.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "lib/http/client.h"

namespace tavmo::cloud {

inline const base::Sentinel ErrStripeNotConfigured{"cloud: stripe not configured"};
inline const base::Sentinel ErrWebhookSecretMissing{"cloud: stripe webhook signing secret not configured"};
inline const base::Sentinel ErrWebhookSignature{"cloud: stripe webhook signature does not verify"};

// The provider's own API.
inline constexpr std::string_view kDefaultAPIBase = "https://api.stripe.com";
// How far an event's timestamp may lie from now, either way.
inline constexpr int64_t kWebhookTolerance = 300;

class StripeClient {
 public:
  std::string Secret;
  // The API's base address; https unless it names this machine.
  std::string APIBase = std::string(kDefaultAPIBase);
  // The HTTP client; when absent each call makes one with a 15-second limit.
  std::shared_ptr<const http::Client> HTTP;

  bool Configured() const { return !Secret.empty(); }

  // The address the payer opens.
  base::Result<std::string> CreateCheckoutSession(const base::Context& ctx, std::string_view price_id,
                                                  std::string_view success_url, std::string_view cancel_url,
                                                  std::string_view client_reference_id,
                                                  std::string_view plan_id) const;
};

// Whether a base address may carry the secret: https, or http to a
// loop-back host.
base::Status CheckAPIBase(std::string_view base);

// {success, cancel} under the origin (trailing "/" dropped).
std::pair<std::string, std::string> ReturnURLs(std::string_view origin);

// No error when header signs body with secret at now.
base::Status VerifyWebhookSignature(std::string_view body, std::string_view header, std::string_view secret,
                                    base::Time now);

// The header value the provider would send: "t=<ts>,v1=<hex>".
std::string SignWebhook(std::string_view body, std::string_view secret, int64_t timestamp);

}  // namespace tavmo::cloud
