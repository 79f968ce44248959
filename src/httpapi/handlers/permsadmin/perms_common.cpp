#include "httpapi/handlers/permsadmin/perms_common.h"

#include "catalogue/model/json.h"
#include "httpapi/handlers/kit/answers.h"
#include "lib/http/request.h"
#include "lib/json/json.h"
#include "signin/audit/audit.h"

namespace tavmo::handlers::permsadmin {

namespace {

const std::vector<std::string> kNoKeys;
const std::map<std::string, std::string> kNoEffects;

bool adminKey(std::string_view key) {
  auto [def, known] = perm::Lookup(key);
  return known && def.Group == "admin";
}

}  // namespace

std::optional<nlohmann::json> readObject(http::Request& r) {
  auto text = http::ReadBody(r, 1 << 20);
  if (!text) return std::nullopt;
  auto doc = json::Parse(*text);
  if (!doc || !doc->is_object()) return std::nullopt;
  return std::move(*doc);
}

void writePermInvalid(http::ResponseWriter& w, const base::Error& err) { kit::WriteErrorText(w, 400, err.message()); }

void writeFailure(http::ResponseWriter& w, const base::Error& err) { kit::WriteErrorText(w, 500, err.message()); }

std::map<std::string, std::string> adminKeys(const std::vector<std::string>& keys,
                                             const std::map<std::string, std::string>& effects) {
  std::map<std::string, std::string> out;
  for (const auto& k : keys)
    if (adminKey(k)) out[k] = "allow";
  for (const auto& [k, effect] : effects)
    if (adminKey(k)) out[k] = effect;
  return out;
}

nlohmann::ordered_json sourceJSON(const perm::Source& s) {
  nlohmann::ordered_json j{{"kind", s.Kind}};
  if (s.RuleID != 0) j["rule_id"] = s.RuleID;
  if (!s.RuleName.empty()) j["rule_name"] = s.RuleName;
  if (s.GroupID != 0) j["group_id"] = s.GroupID;
  if (!s.GroupName.empty()) j["group_name"] = s.GroupName;
  return j;
}

nlohmann::ordered_json keysJSON(perm::Set s) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& k : s.Strings()) out.push_back(k);
  return out;
}

nlohmann::ordered_json effectiveOf(const perm::Result& res) {
  nlohmann::ordered_json rows = nlohmann::ordered_json::array();
  for (const auto& def : perm::catalogueRows()) {
    rows.push_back({{"key", def.Key}, {"allowed", res.Allowed.Has(def.Key)}, {"source", sourceJSON(res.Why(def.Key))}});
  }
  nlohmann::ordered_json settings;
  model::to_json(settings, res.Settings);
  if (settings.is_null()) settings = nlohmann::ordered_json::object();
  nlohmann::ordered_json conditional = nlohmann::ordered_json::array();
  for (int64_t id : res.ConditionalRules()) conditional.push_back(id);
  nlohmann::ordered_json rules = nlohmann::ordered_json::array();
  for (int64_t id : res.Rules) rules.push_back(id);
  return nlohmann::ordered_json{{"permissions", std::move(rows)},
                                {"allowed", keysJSON(res.Allowed)},
                                {"preset", perm::MatchPreset(res.Allowed)},
                                {"settings", std::move(settings)},
                                {"rules", std::move(rules)},
                                {"conditional_rules", std::move(conditional)},
                                {"allowed_in_folders", keysJSON(res.AllowedInFolders())}};
}

std::string builtinRoleOf(std::string_view role) { return role == "viewer" ? "viewer" : "user"; }

const std::vector<std::string>& permsOf(const model::PermissionRule& rule) {
  return rule.Permissions ? *rule.Permissions : kNoKeys;
}

const std::map<std::string, std::string>& effectsOf(const model::PermissionRule& rule) {
  return rule.Effects ? *rule.Effects : kNoEffects;
}

void auditRule(const base::Context& ctx, std::string_view key, const model::PermissionRule& rule) {
  nlohmann::ordered_json full;
  model::to_json(full, rule);
  nlohmann::json summary{{"name", rule.Name},
                         {"enabled", rule.Enabled},
                         {"permissions", nlohmann::json(full["permissions"])},
                         {"targets", nlohmann::json(full["targets"])},
                         {"effects", nlohmann::json(full["effects"])},
                         {"settings", nlohmann::json(full["settings"])},
                         {"conditions", nlohmann::json(full["conditions"])}};
  if (!rule.Names.empty()) summary["names"] = nlohmann::json(full["names"]);
  if (!rule.Descriptions.empty()) summary["descriptions"] = nlohmann::json(full["descriptions"]);
  audit::AddAuditDetail(ctx, key, std::move(summary));
}

}  // namespace tavmo::handlers::permsadmin
