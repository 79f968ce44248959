// Permission gaps: listing the open ones, restoring the missing
// permission, dismissing the warning, and the bookkeeping after role saves.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "access/perm/gaps.h"
#include "access/perm/loader.h"
#include "access/permgap/permgap.h"
#include "base/log.h"
#include "catalogue/db/store.h"
#include "httpapi/handlers/kit/answers.h"
#include "httpapi/handlers/kit/tenant_gates.h"
#include "httpapi/handlers/permsadmin/perms_common.h"
#include "httpapi/handlers/permsadmin/permsadmin.h"
#include "httpapi/handlers/permsadmin/rules_internal.h"
#include "signin/audit/audit.h"

namespace tavmo::handlers::permsadmin {

namespace {

constexpr std::string_view kGapBuiltinDetail =
    "the built-in User and Viewer roles apply to every tenant and are managed by the platform operator; a tenant's "
    "own roles are custom roles";

bool gapVisible(const base::Context& ctx, const perm::Gap& g) {
  auto scope = kit::ConfinedScope(ctx);
  if (!scope) return true;
  return !g.Builtin() && g.ProviderID && *g.ProviderID == scope->ProviderID;
}

base::Result<std::vector<perm::Gap>> visibleGaps(const base::Context& ctx, db::Store& store) {
  auto open = perm::OpenGaps(ctx, store);
  if (!open) return base::Fail(open.error());
  std::vector<perm::Gap> out;
  for (auto& g : *open)
    if (gapVisible(ctx, g)) out.push_back(std::move(g));
  return out;
}

void writeGaps(http::ResponseWriter& w, const base::Context& ctx, db::Store& store) {
  auto gaps = visibleGaps(ctx, store);
  if (!gaps) return writeFailure(w, gaps.error());
  nlohmann::json list = nlohmann::json::array();
  for (const auto& g : *gaps) list.push_back(perm::GapJSON(g));
  kit::WriteJSON(w, 200, nlohmann::json{{"gaps", std::move(list)}});
}

void writeGapGone(http::ResponseWriter& w) {
  kit::WriteJSON(w, 404,
                 nlohmann::ordered_json{{"error", "gap_gone"}, {"message", "this role no longer lacks the permission"}});
}

std::optional<perm::Gap> gapFromRequest(db::Store& store, http::ResponseWriter& w, http::Request& r) {
  std::string id;
  if (auto body = kit::ReadJSONObject(r, 1 << 20)) {
    if (auto it = body->find("id"); it != body->end() && it->is_string()) id = it->get<std::string>();
  }
  if (id.empty()) {
    kit::WriteErrorText(w, 400, "bad json: want {\"id\":\"…\"}");
    return std::nullopt;
  }
  auto found = perm::FindGap(r.Context(), store, id);
  if (!found) {
    writeFailure(w, found.error());
    return std::nullopt;
  }
  if (*found && (*found)->Builtin() && !kit::RequireSupertenant(w, r, kGapBuiltinDetail)) return std::nullopt;
  if (!*found || !gapVisible(r.Context(), **found)) {
    writeGapGone(w);
    return std::nullopt;
  }
  return std::move(**found);
}

void auditGap(const base::Context& ctx, const perm::Gap& g) {
  audit::AddAuditDetail(ctx, "key", g.Key);
  audit::AddAuditDetail(ctx, "from", g.From);
  if (g.Builtin()) audit::AddAuditDetail(ctx, "role", g.Role);
  else audit::AddAuditDetail(ctx, "rule_id", g.RuleID);
  audit::SetAuditTarget(ctx, g.ID, (g.Builtin() ? g.Role : g.RuleName) + " · " + g.Key);
}

}  // namespace

void PermissionsAdmin::announce(const base::Context& ctx) const {
  permgap::Announce(ctx, Store.get(), Notify.get(), base::DefaultLogger());
}

void PermissionsAdmin::noteGapsSaved(const base::Context& ctx, const std::vector<perm::Gap>& before,
                                     const std::vector<perm::Gap>& after,
                                     const std::vector<std::string>& shown) const {
  if (!perm::NoteGapsSaved(ctx, *Store, before, after, shown)) return;
  announce(ctx);
}

void PermissionsAdmin::ListGaps(http::ResponseWriter& w, http::Request& r) const { writeGaps(w, r.Context(), *Store); }

void PermissionsAdmin::RestoreGap(http::ResponseWriter& w, http::Request& r) const {
  const base::Context& ctx = r.Context();
  auto gap = gapFromRequest(*Store, w, r);
  if (!gap) return;
  auditGap(ctx, *gap);
  if (gap->Builtin()) {
    auto lists = perm::RestoreBuiltinGap(ctx, *Store, *gap);
    if (!lists) return writePermInvalid(w, lists.error());
    audit::AddAuditDetail(ctx, "before", lists->Before);
    audit::AddAuditDetail(ctx, "after", lists->After);
  } else {
    auto rule = Store->GetPermissionRule(ctx, gap->RuleID);
    if (!rule) return writeGapGone(w);
    auditRule(ctx, "before", *rule);
    model::PermissionRule copy = *rule;
    std::map<std::string, std::string> effects = effectsOf(*rule);
    effects[gap->Key] = "allow";
    copy.Effects = std::move(effects);
    if (auto st = Store->UpdatePermissionRule(ctx, copy); !st) return writeFailure(w, st.error());
    auditRule(ctx, "after", copy);
    if (auto st = syncHolders(ctx, *Store, copy); !st) return writeFailure(w, st.error());
    perm::InvalidateFor(ctx, {});
  }
  noteGapsSaved(ctx, {*gap}, {}, {});
  writeGaps(w, ctx, *Store);
}

void PermissionsAdmin::DismissGap(http::ResponseWriter& w, http::Request& r) const {
  const base::Context& ctx = r.Context();
  auto gap = gapFromRequest(*Store, w, r);
  if (!gap) return;
  auditGap(ctx, *gap);
  if (auto st = perm::DismissGap(ctx, *Store, gap->ID); !st) return writeFailure(w, st.error());
  announce(ctx);
  writeGaps(w, ctx, *Store);
}

void RegisterPermissionsAdmin(routes::HandlerSet& set, std::shared_ptr<const PermissionsAdmin> admin) {
  using Op = void (PermissionsAdmin::*)(http::ResponseWriter&, http::Request&) const;
  const std::pair<const char*, Op> ops[] = {
      {"PermissionsAdmin.ListRules", &PermissionsAdmin::ListRules},
      {"PermissionsAdmin.CreateRule", &PermissionsAdmin::CreateRule},
      {"PermissionsAdmin.UpdateRule", &PermissionsAdmin::UpdateRule},
      {"PermissionsAdmin.DeleteRule", &PermissionsAdmin::DeleteRule},
      {"PermissionsAdmin.PreviewRole", &PermissionsAdmin::PreviewRole},
      {"PermissionsAdmin.MyPermissions", &PermissionsAdmin::MyPermissions},
      {"PermissionsAdmin.ListOverrides", &PermissionsAdmin::ListOverrides},
      {"PermissionsAdmin.GetUserPermissions", &PermissionsAdmin::GetUserPermissions},
      {"PermissionsAdmin.PutUserPermissions", &PermissionsAdmin::PutUserPermissions},
      {"PermissionsAdmin.GetUserRoles", &PermissionsAdmin::GetUserRoles},
      {"PermissionsAdmin.PutUserRoles", &PermissionsAdmin::PutUserRoles},
      {"PermissionsAdmin.Catalogue", &PermissionsAdmin::Catalogue},
      {"PermissionsAdmin.GetDefaults", &PermissionsAdmin::GetDefaults},
      {"PermissionsAdmin.PutDefaults", &PermissionsAdmin::PutDefaults},
      {"PermissionsAdmin.ListGaps", &PermissionsAdmin::ListGaps},
      {"PermissionsAdmin.RestoreGap", &PermissionsAdmin::RestoreGap},
      {"PermissionsAdmin.DismissGap", &PermissionsAdmin::DismissGap},
  };
  for (const auto& [action, op] : ops) {
    set.Set(action, [admin, op](http::ResponseWriter& w, http::Request& r) { ((*admin).*op)(w, r); });
  }
}

}  // namespace tavmo::handlers::permsadmin
