#include "httpapi/handlers/permsadmin/perms_common.h"

#include "base/json_quote.h"
#include "catalogue/model/json.h"
#include "httpapi/handlers/kit/answers.h"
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
  std::string text;
  appendSource(text, s);
  return nlohmann::ordered_json::parse(text);
}

void appendSource(std::string& out, const perm::Source& s) {
  out += "{\"kind\":";
  base::AppendQuotedJSON(out, s.Kind);
  if (s.RuleID != 0) out += ",\"rule_id\":" + std::to_string(s.RuleID);
  if (!s.RuleName.empty()) {
    out += ",\"rule_name\":";
    base::AppendQuotedJSON(out, s.RuleName);
  }
  if (s.GroupID != 0) out += ",\"group_id\":" + std::to_string(s.GroupID);
  if (!s.GroupName.empty()) {
    out += ",\"group_name\":";
    base::AppendQuotedJSON(out, s.GroupName);
  }
  out += '}';
}

nlohmann::ordered_json keysJSON(perm::Set s) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& k : s.Strings()) out.push_back(k);
  return out;
}

namespace {

void appendKeys(std::string& out, perm::Set s) {
  out += '[';
  bool first = true;
  const auto& rows = perm::catalogueRows();
  for (size_t i = 0; i < rows.size(); i++) {
    if (!s.HasBit(int(i))) continue;
    if (!first) out += ',';
    first = false;
    base::AppendQuotedJSON(out, rows[i].Key);
  }
  out += ']';
}

void appendIDs(std::string& out, const std::vector<int64_t>& ids) {
  out += '[';
  for (size_t i = 0; i < ids.size(); i++) {
    if (i > 0) out += ',';
    out += std::to_string(ids[i]);
  }
  out += ']';
}

}  // namespace

// Written by hand rather than through a JSON tree: every signed-in page
// asks for it, and the tree of thirty rows costs several times the rest of
// the request.
std::string effectiveText(const perm::Result& res) {
  static const perm::Source kNone;
  std::string out;
  out.reserve(4096);
  out += "{\"permissions\":[";
  const auto& rows = perm::catalogueRows();
  for (size_t i = 0; i < rows.size(); i++) {
    if (i > 0) out += ',';
    out += "{\"key\":";
    base::AppendQuotedJSON(out, rows[i].Key);
    out += res.Allowed.HasBit(int(i)) ? ",\"allowed\":true,\"source\":" : ",\"allowed\":false,\"source\":";
    auto it = res.Sources.find(rows[i].Key);
    appendSource(out, it != res.Sources.end() ? it->second : kNone);
    out += '}';
  }
  out += "],\"allowed\":";
  appendKeys(out, res.Allowed);
  out += ",\"preset\":";
  base::AppendQuotedJSON(out, perm::MatchPreset(res.Allowed));
  nlohmann::ordered_json settings;
  model::to_json(settings, res.Settings);
  out += ",\"settings\":";
  out += settings.is_null() ? "{}" : settings.dump();
  out += ",\"rules\":";
  appendIDs(out, res.Rules);
  out += ",\"conditional_rules\":";
  appendIDs(out, res.ConditionalRules());
  out += ",\"allowed_in_folders\":";
  appendKeys(out, res.AllowedInFolders());
  out += '}';
  return out;
}

nlohmann::ordered_json effectiveOf(const perm::Result& res) { return nlohmann::ordered_json::parse(effectiveText(res)); }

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
