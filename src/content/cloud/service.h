// The hosted sign-up: people create their own tenant on the plan a sign-up
// starts on (created disabled), confirm their address with a one-time code
// mailed to them (the tenant is then enabled), and move to a paid plan by
// card checkout, the payment provider's signed event storing the new plan.
//
// Pending confirmations live in memory for 24 hours, each kept under the
// SHA-256 of its code, never the code itself; a restart forgets them (an
// administrator can still enable the tenant). The map has its own mutex,
// held only for map access. The other fields are set before first use.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/time.h"
#include "catalogue/db/store_fwd.h"
#include "catalogue/model/accounts.h"
#include "content/cloud/plans.h"
#include "content/cloud/stripe.h"

namespace tavmo::mailer {
class Service;
}
namespace tavmo::templates {
class Renderer;
}

namespace tavmo::cloud {

inline const base::Sentinel ErrInvalidInput{"cloud: invalid input"};
inline const base::Sentinel ErrConflict{"cloud: conflict"};
inline const base::Sentinel ErrUnknownOrExpired{"cloud: unknown or expired verification token"};
// The confirmation mail cannot go out, so no tenant was made.
inline const base::Sentinel ErrMailUnavailable{"mail_unavailable"};

inline constexpr std::string_view kSlugPattern = "^[a-z0-9][a-z0-9-]{1,62}$";
inline constexpr base::Duration kVerifyTTL = std::chrono::hours(24);

struct SignupResult {
  int64_t ProviderID = 0;
  std::string Slug;
  std::string Host;
  std::string Plan;
  bool MailSent = false;
  std::string VerifyToken;  // only when no mail went out
};
nlohmann::json ToJSON(const SignupResult& r);

// Whether a slug is one the sign-up keeps for itself.
bool ReservedSlug(std::string_view slug);
bool SlugShaped(std::string_view slug);

class Service {
 public:
  // Never fails: a catalogue that does not parse is replaced by the
  // default one, its error kept (PlansError).
  Service(std::shared_ptr<db::Store> store, std::shared_ptr<mailer::Service> mail, std::string_view plans_json,
          std::string_view base_host, base::Logger log = base::DefaultLogger());

  // The mail templates; the built-in ones when unset.
  std::shared_ptr<templates::Renderer> Templates;
  // Hands the code back in the sign-up answer when no mail went out (for
  // trying the sign-up without mail; never for a public server).
  bool ReturnTokenWithoutMail = false;
  // The confirmation page the mail links to ("?token=" and the code are
  // added); no link without it.
  std::string VerifyPage;
  // Whether an e-mail address is well formed; a plain shape test when unset.
  std::function<bool(std::string_view)> ValidEmail;

  const std::vector<Plan>& Plans() const { return plans_; }
  const std::string& PlansError() const { return plansErr_; }
  const std::string& BaseHost() const { return baseHost_; }
  // The first free plan; none when there is none.
  std::optional<Plan> SignupPlan() const;
  // The plan of that id (exactly), none when there is none.
  std::optional<Plan> FindPlan(std::string_view id) const;

  base::Result<SignupResult> Signup(const base::Context& ctx, std::string_view email, std::string_view slug,
                                    std::string_view name, std::string_view lang);
  // The enabled tenant.
  base::Result<model::Provider> Verify(const base::Context& ctx, std::string_view token);

  // The checkout address of the paid plan for the tenant of that slug.
  base::Result<std::string> Checkout(const base::Context& ctx, const StripeClient& stripe, std::string_view slug,
                                     std::string_view plan_id,
                                     const std::function<std::string(const base::Context&, int64_t)>& origin) const;
  // Applies a verified event: true when it changed a tenant's plan.
  base::Result<bool> ApplyStripeEvent(const base::Context& ctx, std::string_view body) const;

  // For tests: the clock of the pending confirmations.
  std::function<base::Time()> Now = [] { return base::Now(); };

 private:
  struct Pending {
    int64_t ProviderID = 0;
    std::string Email;
    base::Time ExpiresAt;
  };
  base::Result<std::string> mintVerifyToken(int64_t provider_id, std::string_view email);
  void forget(std::string_view token);
  bool mailReady(const base::Context& ctx) const;
  base::Status sendMail(const base::Context& ctx, std::string_view to, std::string_view slug, std::string_view token,
                        std::string_view lang) const;

  std::shared_ptr<db::Store> store_;
  std::shared_ptr<mailer::Service> mail_;
  std::vector<Plan> plans_;
  std::string plansErr_;
  std::string baseHost_;
  base::Logger log_;
  std::mutex mu_;
  std::map<std::string, Pending, std::less<>> pending_;  // by the code's SHA-256
};

}  // namespace tavmo::cloud
