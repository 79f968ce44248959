// Reading, creating, changing, deleting and detaching one group.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "access/group/group.h"
#include "access/perm/loader.h"
#include "base/strings.h"
#include "catalogue/db/not_found.h"
#include "catalogue/db/store.h"
#include "httpapi/handlers/groupsadmin/groups_common.h"
#include "httpapi/handlers/wire/groups.h"
#include "httpapi/handlers/groupsadmin/groupsadmin.h"
#include "httpapi/handlers/kit/account_guards.h"
#include "httpapi/handlers/kit/answers.h"
#include "httpapi/handlers/kit/tenant_gates.h"
#include "lib/http/request.h"
#include "signin/audit/audit.h"
#include "signin/auth/token_guards.h"
#include "signin/auth/user.h"

namespace tavmo::handlers::groupsadmin {

namespace {

const std::vector<model::GroupLink>& linksOf(const model::Group& g) {
  static const std::vector<model::GroupLink> kNone;
  return g.Links ? *g.Links : kNone;
}

// Same count, and every link of before among those of after.
bool sameLinks(const model::Group& before, const model::Group& after) {
  const auto& a = linksOf(before);
  const auto& b = linksOf(after);
  if (a.size() != b.size()) return false;
  return std::all_of(a.begin(), a.end(), [&](const model::GroupLink& x) {
    return std::any_of(b.begin(), b.end(),
                       [&](const model::GroupLink& y) { return x.Kind == y.Kind && x.Value == y.Value; });
  });
}

bool sameTenant(const std::optional<int64_t>& a, const std::optional<int64_t>& b) {
  return a.has_value() == b.has_value() && (!a || *a == *b);
}

}  // namespace

std::optional<model::Group> GroupsAdmin::groupFromRequest(http::ResponseWriter& w, http::Request& r,
                                                          const model::Group* existing) const {
  const base::Context& ctx = r.Context();
  auto body = wire::ReadGroupBody(r);
  auto refuse = [&](int status, std::string text) {
    kit::WriteErrorText(w, status, text);
    return std::optional<model::Group>();
  };
  if (!body) return refuse(400, "bad json");
  model::Group g;
  g.Name = body->Name;
  g.Description = body->Description;
  g.RoleID = body->RoleID;
  g.Links = body->Links;
  g.Priority = body->Priority.value_or(existing != nullptr ? existing->Priority : 0);
  g.GivesAdmin = body->GivesAdmin.value_or(existing != nullptr && existing->GivesAdmin);
  if (g.GivesAdmin && g.RoleID && *g.RoleID > 0) {
    return refuse(400, "a group that makes its members administrators gives no other role");
  }
  if (g.GivesAdmin) {
    for (const auto& l : body->Links) {
      if (base::TrimSpace(l.Kind) == "ldap" && l.Value.find('=') == std::string::npos) {
        return refuse(400,
                      "a group that makes its members administrators names its LDAP group by its full DN "
                      "(cn=…,ou=…,dc=…), not by name: " +
                          l.Value);
      }
    }
  }
  if (auto st = group::Normalize(g); !st) return refuse(400, st.error().message());

  if (existing != nullptr) {
    g.ID = existing->ID;
    g.ProviderID = existing->ProviderID;
    g.CreatedBy = existing->CreatedBy;
    g.DirectoryID = existing->DirectoryID;
    g.DirectoryName = existing->DirectoryName;
    g.DirectoryState = existing->DirectoryState;
    g.CreatedAt = existing->CreatedAt;
  } else if (auto scope = kit::ConfinedScope(ctx)) {
    g.ProviderID = scope->ProviderID;
  } else if (body->ProviderID) {
    if (!Store->GetProvider(ctx, *body->ProviderID)) return refuse(400, "unknown provider_id");
    g.ProviderID = body->ProviderID;
  }

  auto all = Store->ListGroups(ctx);
  if (!all) return refuse(500, all.error().message());
  for (const auto& other : *all) {
    if (other.ID != g.ID && other.Name == g.Name && sameTenant(other.ProviderID, g.ProviderID)) {
      return refuse(409, "a group with this name already exists");
    }
  }

  bool links = existing == nullptr ? linksOf(g).empty() : sameLinks(*existing, g);
  bool mayAdminister = auth::CallerMayAdminister(ctx);
  if (g.RoleID) {
    bool roleSame = existing != nullptr && existing->RoleID && *existing->RoleID == *g.RoleID;
    auto rule = Store->GetPermissionRule(ctx, *g.RoleID);
    if (!rule || (!roleSame && !kit::VisibleRule(ctx, *rule))) {
      return refuse(400, "unknown role: " + std::to_string(*g.RoleID));
    }
    if (!roleSame) {
      if (rule->ProviderID && !sameTenant(rule->ProviderID, g.ProviderID)) {
        return refuse(400, "the role belongs to another tenant than the group");
      }
      if (kit::RefuseRoleBeyondCaller(w, r, ACL.get(), *rule)) return std::nullopt;
    }
    bool priorityChanges = existing == nullptr || existing->Priority != g.Priority;
    if ((!roleSame || priorityChanges || !links) &&
        kit::allowsAdministration(rule->Permissions.value_or(std::vector<std::string>{}),
                                  rule->Effects.value_or(std::map<std::string, std::string>{})) &&
        !kit::SessionOnly(w, r, kit::SessionMessage("Giving a group a role with administration rights"))) {
      return std::nullopt;
    }
  }
  bool wasAdmin = existing != nullptr && existing->GivesAdmin;
  if (g.GivesAdmin || wasAdmin) {
    if (!mayAdminister) {
      return refuse(403, "only an administrator can change a group that makes its members administrators");
    }
    if (g.GivesAdmin && (!wasAdmin || !links) &&
        !kit::SessionOnly(w, r, kit::SessionMessage("Making a group's members administrators"))) {
      return std::nullopt;
    }
  }
  if (!links && mayAdminister &&
      !kit::SessionOnly(w, r, kit::SessionMessage("Linking a group to an outside directory"))) {
    return std::nullopt;
  }
  if (!mayAdminister) {
    if (!links) return refuse(403, "only an administrator can link a group to an outside directory");
    if (g.Priority != (existing != nullptr ? existing->Priority : 0)) {
      return refuse(403, "only an administrator can change a group's role priority");
    }
  }
  return g;
}

void GroupsAdmin::Get(http::ResponseWriter& w, http::Request& r) const {
  auto g = groupByID(w, r);
  if (!g) return;
  writeGroup(w, r, 200, *g);
}

void GroupsAdmin::Create(http::ResponseWriter& w, http::Request& r) const {
  const base::Context& ctx = r.Context();
  auto g = groupFromRequest(w, r, nullptr);
  if (!g) return;
  if (const model::User* caller = auth::UserFrom(ctx)) g->CreatedBy = caller->ID;
  auto created = Store->CreateGroup(ctx, *g);
  if (!created) return writeGroupStoreError(w, created.error());
  if (!linksOf(*created).empty() && !syncLinks(w, r)) return;
  wire::AuditGroup(ctx, "group", *created);
  audit::SetAuditTarget(ctx, std::to_string(created->ID), created->Name);
  writeGroup(w, r, 201, *created);
}

void GroupsAdmin::Update(http::ResponseWriter& w, http::Request& r) const {
  const base::Context& ctx = r.Context();
  auto existing = groupByID(w, r);
  if (!existing) return;
  auto g = groupFromRequest(w, r, &*existing);
  if (!g) return;
  if (existing->Synced()) {
    // The directory keeps its own links: the body's are replaced by them.
    std::vector<model::GroupLink> kept;
    for (const auto& l : linksOf(*g))
      if (l.Kind != group::kSourceLDAP) kept.push_back(l);
    for (const auto& l : linksOf(*existing))
      if (l.Kind == group::kSourceLDAP) kept.push_back(l);
    g->Links = std::move(kept);
  }
  bool levels = existing->RoleID != g->RoleID || existing->Priority != g->Priority ||
                existing->GivesAdmin != g->GivesAdmin;
  if (levels) {
    if (refuseOwnGroup(w, r, *existing)) return;
    auto members = group::MemberIDs(ctx, *Store, {existing->ID});
    if (!members) return writeFailure(w, members.error());
    if (refuseGroupGain(w, r, *existing, *members, &*g)) return;
  }
  wire::AuditGroup(ctx, "before", *existing);
  wire::AuditGroup(ctx, "after", *g);
  audit::SetAuditTarget(ctx, std::to_string(g->ID), g->Name);
  if (auto st = Store->UpdateGroup(ctx, *g); !st) {
    if (db::IsNotFound(st.error())) return kit::WriteErrorText(w, 404, "group not found");
    return writeGroupStoreError(w, st.error());
  }
  if (!sameLinks(*existing, *g) && !syncLinks(w, r)) return;
  if (levels && !syncMembers(w, r, g->ID)) return;
  perm::InvalidateFor(ctx, {});
  auto fresh = Store->GetGroup(ctx, g->ID);
  if (!fresh) return writeFailure(w, fresh.error());
  writeGroup(w, r, 200, *fresh);
}

void GroupsAdmin::Delete(http::ResponseWriter& w, http::Request& r) const {
  const base::Context& ctx = r.Context();
  auto g = groupByID(w, r);
  if (!g) return;
  if (g->GivesAdmin && !auth::CallerMayAdminister(ctx)) {
    return kit::WriteErrorText(w, 403, "only an administrator can delete a group that makes its members administrators");
  }
  if (refuseOwnGroup(w, r, *g)) return;
  auto members = group::MemberIDs(ctx, *Store, {g->ID});
  if (!members) return writeFailure(w, members.error());
  if (refuseGroupGain(w, r, *g, *members, nullptr)) return;
  wire::AuditGroup(ctx, "group", *g);
  wire::AuditNumber(ctx, "members", static_cast<int64_t>(members->size()));
  audit::SetAuditTarget(ctx, std::to_string(g->ID), g->Name);
  if (auto st = Store->DeleteGroup(ctx, g->ID); !st) return writeFailure(w, st.error());
  if (auto st = group::SyncLevels(ctx, *Store, *members); !st) return writeFailure(w, st.error());
  perm::InvalidateFor(ctx, {});
  w.WriteHeader(204);
}

void GroupsAdmin::Detach(http::ResponseWriter& w, http::Request& r) const {
  const base::Context& ctx = r.Context();
  auto g = groupByID(w, r);
  if (!g) return;
  if (!auth::CallerMayAdminister(ctx)) {
    return kit::WriteErrorText(w, 403, "only an administrator can change where a group comes from");
  }
  if (!kit::SessionOnly(w, r,
                        "Keeping a removed directory group as a tavmo group needs an administrator signed in to the "
                        "admin panel; an API key cannot do it.")) {
    return;
  }
  if (g->DirectoryID.empty() || g->DirectoryState != "removed") {
    return kit::WriteErrorText(w, 409, "only a group whose directory group was removed can be kept as a tavmo group");
  }
  wire::AuditGroup(ctx, "group", *g);
  audit::SetAuditTarget(ctx, std::to_string(g->ID), g->Name);
  std::vector<model::GroupLink> kept;
  for (const auto& l : linksOf(*g))
    if (l.Kind != group::kSourceLDAP) kept.push_back(l);
  g->Links = std::move(kept);
  if (auto st = Store->UpdateGroup(ctx, *g); !st) return writeFailure(w, st.error());
  if (auto st = Store->SetGroupDirectory(ctx, g->ID, "", "", ""); !st) return writeFailure(w, st.error());
  auto fresh = Store->GetGroup(ctx, g->ID);
  if (!fresh) return writeFailure(w, fresh.error());
  writeGroup(w, r, 200, *fresh);
}

}  // namespace tavmo::handlers::groupsadmin
