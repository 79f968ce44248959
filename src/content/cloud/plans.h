// The hosted plan catalogue: the plans a hosted tenant can be on, given as
// a JSON list in the configuration, with the limits each grants and, for
// the paid ones, the card-payment price checkout asks for. A plan without
// a price costs nothing, and a sign-up starts on the first such plan.
//
// Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace tavmo::cloud {

struct PlanLimits {
  int64_t StorageBytes = 0;  // 0: left out
  int MaxUsers = 0;          // 0: left out
};

struct Plan {
  std::string ID;
  std::string Name;
  std::string PriceMonthly;   // as shown, free text
  std::string StripePriceID;  // empty: free, a sign-up can start on it
  PlanLimits Limits;
};

// The catalogue used when none is configured, and in place of one that
// does not parse: the plan "free" (1 GiB, 3 users).
std::vector<Plan> DefaultPlans();

// The catalogue of a configured text; an empty text is the default one.
base::Result<std::vector<Plan>> ParsePlans(std::string_view text);

// The limits as stored with a tenant's plan: {"storage_bytes", "max_users"},
// each left out when 0.
nlohmann::json LimitsJSON(const PlanLimits& l);
nlohmann::json ToJSON(const Plan& p);

}  // namespace tavmo::cloud
