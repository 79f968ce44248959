// The permission catalogue and the defaults of the built-in roles user and
// viewer.
#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "access/perm/apps.h"
#include "access/perm/catalogue.h"
#include "access/perm/gaps.h"
#include "access/perm/rolelists.h"
#include "catalogue/db/store.h"
#include "httpapi/handlers/kit/answers.h"
#include "httpapi/handlers/kit/tenant_gates.h"
#include "httpapi/handlers/permsadmin/perms_common.h"
#include "httpapi/handlers/permsadmin/permsadmin.h"
#include "signin/audit/audit.h"

namespace tavmo::handlers::permsadmin {

namespace {

constexpr std::string_view kBuiltinDetail =
    "the built-in User and Viewer roles apply to every tenant and are managed by the platform operator; a tenant's "
    "own roles are custom roles";

// The app decisions of both built-in roles share one setting that each
// save reads, changes and writes whole: saves take turns.
std::mutex& appDecisionsTurn() {
  static std::mutex m;
  return m;
}

std::map<std::string, std::string> storedApps(const base::Context& ctx, db::Store& store, const std::string& role) {
  auto all = perm::LoadAppDecisions(ctx, store);
  if (!all) return {};
  auto it = all->find(role);
  return it != all->end() ? it->second : std::map<std::string, std::string>{};
}

nlohmann::ordered_json defaultsAnswer(perm::Set set, const std::map<std::string, std::string>& apps) {
  return nlohmann::ordered_json{
      {"permissions", keysJSON(set)}, {"preset", perm::MatchPreset(set)}, {"apps", nlohmann::ordered_json(apps)}};
}

}  // namespace

void PermissionsAdmin::Catalogue(http::ResponseWriter& w, http::Request& r) const {
  nlohmann::ordered_json rows = nlohmann::ordered_json::array();
  for (const auto& def : perm::catalogueRows()) {
    nlohmann::ordered_json row{{"key", def.Key}, {"group", def.Group}};
    if (def.RoleOnly) row["role_only"] = true;
    if (def.ViewerCapped) row["viewer_capped"] = true;
    rows.push_back(std::move(row));
  }
  nlohmann::ordered_json presets = nlohmann::ordered_json::array();
  for (const auto& p : perm::Presets()) presets.push_back({{"name", p.Name}, {"permissions", keysJSON(p.Set)}});
  nlohmann::ordered_json apps = nlohmann::ordered_json::array();
  if (AppPermissions) {
    for (const auto& row : AppPermissions(r.Context())) {
      nlohmann::ordered_json a{{"key", row.Key}, {"app", row.App}, {"app_label", *row.AppLabel},
                               {"id", row.ID},   {"label", *row.Label}};
      if (!row.Description->is_null() && !row.Description->empty()) a["description"] = *row.Description;
      a["default"] = row.Default;
      nlohmann::ordered_json holds = nlohmann::ordered_json::object();
      for (const auto& level : perm::AppDefaultFor(row.Default)) holds[level.Level] = level.Allowed;
      a["default_for"] = std::move(holds);
      apps.push_back(std::move(a));
    }
  }
  kit::WriteJSON(w, 200,
                 nlohmann::ordered_json{{"permissions", std::move(rows)}, {"presets", std::move(presets)},
                                        {"apps", std::move(apps)}});
}

void PermissionsAdmin::GetDefaults(http::ResponseWriter& w, http::Request& r) const {
  const base::Context& ctx = r.Context();
  std::string role = builtinRoleOf(r.QueryValue("role"));
  auto set = perm::LoadRoleBase(ctx, *Store, role);
  if (!set) return writeFailure(w, set.error());
  kit::WriteJSON(w, 200, defaultsAnswer(*set, storedApps(ctx, *Store, role)));
}

void PermissionsAdmin::PutDefaults(http::ResponseWriter& w, http::Request& r) const {
  const base::Context& ctx = r.Context();
  if (!kit::RequireSupertenant(w, r, kBuiltinDetail)) return;
  std::optional<std::vector<std::string>> submitted;
  std::optional<std::map<std::string, std::string>> apps;
  std::vector<std::string> shown;
  bool ok = false;
  if (auto body = kit::ReadJSONObject(r, 1 << 20)) {
    try {
      if (auto it = body->find("permissions"); it != body->end() && it->is_array()) {
        submitted = it->get<std::vector<std::string>>();
      }
      if (auto it = body->find("apps"); it != body->end() && !it->is_null()) {
        apps = it->get<std::map<std::string, std::string>>();
      }
      if (auto it = body->find("shown"); it != body->end() && !it->is_null()) {
        shown = it->get<std::vector<std::string>>();
      }
      ok = submitted.has_value();
    } catch (const std::exception&) {
      ok = false;
    }
  }
  if (!ok) return kit::WriteErrorText(w, 400, "bad json: want {\"permissions\":[…]}");
  std::string role = builtinRoleOf(r.QueryValue("role"));
  auto foreign = perm::StoredForeign(ctx, *Store, role);
  if (!foreign) return writeFailure(w, foreign.error());
  for (const auto& key : *submitted) {
    if (perm::Known(key) || std::find(foreign->begin(), foreign->end(), key) != foreign->end()) continue;
    return kit::WriteErrorText(w, 400, "unknown permission " + nlohmann::json(key).dump());
  }
  perm::Set set = perm::Of(*submitted);
  if (auto st = perm::ValidateRoleBase(role, set); !st) return writePermInvalid(w, st.error());
  if (apps) {
    if (auto st = perm::validateAppEffects(*apps); !st) return writePermInvalid(w, st.error());
  }
  auto current = perm::LoadRoleBase(ctx, *Store, role);
  std::vector<std::string> after = set.Strings();
  bool grants = kit::allowsAdministration(after, {});
  bool adminChanges = current && adminKeys(current->Strings(), {}) != adminKeys(after, {});
  if ((grants || adminChanges) &&
      !kit::SessionOnly(w, r, kit::SessionMessage(grants ? "Giving a built-in role administration rights"
                                                    : "Changing a built-in role's administration rights"))) {
    return;
  }
  if (current) audit::AddAuditDetail(ctx, "before", current->Strings());
  audit::AddAuditDetail(ctx, "role", role);
  audit::AddAuditDetail(ctx, "after", after);
  auto gapsBefore = perm::BuiltinRoleGaps(ctx, *Store, role);
  if (auto st = perm::SaveRoleBase(ctx, *Store, role, set); !st) return writePermInvalid(w, st.error());
  if (auto gapsAfter = perm::BuiltinRoleGaps(ctx, *Store, role)) {
    noteGapsSaved(ctx, gapsBefore ? *gapsBefore : std::vector<perm::Gap>{}, *gapsAfter, shown);
  }
  std::map<std::string, std::string> answered;
  if (apps) {
    std::lock_guard turn(appDecisionsTurn());
    if (auto st = perm::SaveAppDecisions(ctx, *Store, role, *apps); !st) return writePermInvalid(w, st.error());
    audit::AddAuditDetail(ctx, "apps", *apps);
    answered = *apps;
  } else {
    answered = storedApps(ctx, *Store, role);
  }
  kit::WriteJSON(w, 200, defaultsAnswer(set, answered));
}

}  // namespace tavmo::handlers::permsadmin
