#include "content/cloud/plans.h"

#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/strings.h"

namespace tavmo::cloud {

namespace {

constexpr std::string_view kPrefix = "cloud: TAVMO_CLOUD_PLANS: ";

base::Result<std::string> text(const nlohmann::json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return std::string();
  if (!it->is_string()) return base::Fail(fmt::format("{}{} must be a string", kPrefix, key));
  return it->get<std::string>();
}

base::Result<Plan> planOf(const nlohmann::json& o, size_t index) {
  if (!o.is_object()) return base::Fail(fmt::format("{}plan #{} is not an object", kPrefix, index));
  Plan p;
  p.ID = TRY(text(o, "id"));
  p.Name = TRY(text(o, "name"));
  p.PriceMonthly = TRY(text(o, "price_monthly"));
  p.StripePriceID = TRY(text(o, "stripe_price_id"));
  if (auto l = o.find("limits"); l != o.end() && !l->is_null()) {
    if (!l->is_object()) return base::Fail(fmt::format("{}limits of plan #{} is not an object", kPrefix, index));
    if (auto s = l->find("storage_bytes"); s != l->end() && !s->is_null()) {
      if (!s->is_number_integer()) return base::Fail(fmt::format("{}storage_bytes of plan #{} is not a whole number", kPrefix, index));
      p.Limits.StorageBytes = s->get<int64_t>();
    }
    if (auto u = l->find("max_users"); u != l->end() && !u->is_null()) {
      if (!u->is_number_integer() || u->get<int64_t>() > INT32_MAX || u->get<int64_t>() < INT32_MIN)
        return base::Fail(fmt::format("{}max_users of plan #{} is not a whole number", kPrefix, index));
      p.Limits.MaxUsers = static_cast<int>(u->get<int64_t>());
    }
  }
  return p;
}

}  // namespace

std::vector<Plan> DefaultPlans() { return {Plan{"free", "Free", "", "", PlanLimits{1073741824, 3}}}; }

base::Result<std::vector<Plan>> ParsePlans(std::string_view raw) {
  std::string_view t = base::TrimSpace(raw);
  if (t.empty()) return DefaultPlans();
  nlohmann::json doc = nlohmann::json::parse(t, nullptr, false);
  if (doc.is_discarded()) return base::Fail(fmt::format("{}not valid JSON", kPrefix));
  if (!doc.is_array()) return base::Fail(fmt::format("{}not a JSON list", kPrefix));
  std::vector<Plan> plans;
  for (size_t i = 0; i < doc.size(); i++) plans.push_back(TRY(planOf(doc[i], i)));
  if (plans.empty()) return base::Fail(fmt::format("{}empty plan list", kPrefix));
  std::set<std::string, std::less<>> seen;
  bool free = false;
  for (size_t i = 0; i < plans.size(); i++) {
    std::string id(base::TrimSpace(plans[i].ID));
    if (id.empty()) return base::Fail(fmt::format("{}plan #{} has no id", kPrefix, i));
    if (!seen.insert(id).second) return base::Fail(fmt::format("{}duplicate plan id \"{}\"", kPrefix, id));
    if (base::TrimSpace(plans[i].StripePriceID).empty()) free = true;
  }
  if (!free) return base::Fail(fmt::format("{}no plan without a stripe_price_id for a signup to start on", kPrefix));
  return plans;
}

nlohmann::json LimitsJSON(const PlanLimits& l) {
  nlohmann::json o = nlohmann::json::object();
  if (l.StorageBytes != 0) o["storage_bytes"] = l.StorageBytes;
  if (l.MaxUsers != 0) o["max_users"] = l.MaxUsers;
  return o;
}

nlohmann::json ToJSON(const Plan& p) {
  nlohmann::json o{{"id", p.ID}, {"name", p.Name}, {"limits", LimitsJSON(p.Limits)}};
  if (!p.PriceMonthly.empty()) o["price_monthly"] = p.PriceMonthly;
  if (!p.StripePriceID.empty()) o["stripe_price_id"] = p.StripePriceID;
  return o;
}

}  // namespace tavmo::cloud
