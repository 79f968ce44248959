#include "httpapi/handlers/grants/grants.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <utility>

#include <nlohmann/json.hpp>

#include "access/acl/acl.h"
#include "access/perm/loader.h"
#include "base/strings.h"
#include "base/time.h"
#include "catalogue/db/not_found.h"
#include "catalogue/db/store.h"
#include "catalogue/model/json.h"
#include "edge/srvtext/srvtext.h"
#include "httpapi/handlers/filekit/guards.h"
#include "httpapi/handlers/filekit/paths.h"
#include "httpapi/handlers/kit/answers.h"
#include "httpapi/handlers/kit/lang.h"
#include "httpapi/handlers/kit/names.h"
#include "httpapi/handlers/kit/perm_guards.h"
#include "httpapi/handlers/kit/tenant_gates.h"
#include "httpapi/handlers/kit/write_gate.h"
#include "kit/pathkey/pathkey.h"
#include "kit/syspath/syspath.h"
#include "lib/http/request.h"
#include "signin/auth/user.h"

namespace tavmo::handlers::grants {

namespace {

using ojson = nlohmann::ordered_json;

constexpr int kSearchLimit = 10;

void grantsRefuse(http::ResponseWriter& w, int status, std::string_view text) { kit::WriteErrorText(w, status, text); }

// Whether a grant on prefix covers rel from above (the root, or a folder
// rel lies in).
bool grantsAbove(std::string_view prefix, std::string_view rel) {
  return prefix.empty() || (rel.size() > prefix.size() && rel.starts_with(prefix) && rel[prefix.size()] == '/');
}

ojson grantsPerson(const model::User& u) {
  return ojson{{"id", u.ID}, {"email", u.Email}, {"display_name", u.DisplayName}, {"username", u.Username},
               {"role", u.Role}};
}

// The body's members as JSON, or none when it is not an object.
std::optional<nlohmann::json> grantsBody(http::Request& r) {
  auto raw = http::ReadBody(r, 64 * 1024);
  if (!raw) return std::nullopt;
  nlohmann::json j = nlohmann::json::parse(*raw, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

// An integer member (absent: 0); none when it is there but no integer.
std::optional<int64_t> grantsInt(const nlohmann::json& j, const char* k) {
  auto it = j.find(k);
  if (it == j.end() || it->is_null()) return int64_t{0};
  if (!it->is_number_integer()) return std::nullopt;
  return it->get<int64_t>();
}

std::optional<std::string> grantsText(const nlohmann::json& j, const char* k) {
  auto it = j.find(k);
  if (it == j.end() || it->is_null()) return std::string();
  if (!it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

bool grantsLevelValid(std::string_view level) { return level == "owner" || level == "editor" || level == "viewer"; }

std::string grantsPath(const model::Storage& st, std::string_view rel) { return st.Name + "://" + std::string(rel); }

std::optional<GrantPath> Grants::resolvePath(http::ResponseWriter& w, const http::Request& r,
                                             std::string_view path) const {
  if (base::TrimSpace(path).empty()) {
    grantsRefuse(w, 400, "missing path");
    return std::nullopt;
  }
  if (path.find("://") == std::string_view::npos) {
    grantsRefuse(w, 400, "path must name a storage, e.g. \"Dosyalar://klasor\"");
    return std::nullopt;
  }
  auto [name, rest] = filekit::SplitAdapterPath(path);
  auto st = Store->GetStorageByName(r.Context(), name);
  auto scope = kit::ConfinedScope(r.Context());
  if (!st || (scope && !scope->CanAccessStorage(st->ID))) {
    grantsRefuse(w, 404, "unknown adapter: " + name);
    return std::nullopt;
  }
  GrantPath out{*st, acl::CleanRel(rest)};
  if (!filekit::RootAllowsIn(r.Context(), &out.storage, out.rel)) {
    filekit::refuseOutsideRoot(w, &r);
    return std::nullopt;
  }
  return out;
}

bool Grants::requireLevel(http::ResponseWriter& w, const http::Request& r, const model::Storage& st,
                          std::string_view rel, std::string_view key, int level, std::string_view below) const {
  const model::User* u = auth::UserFrom(r.Context());
  if (u == nullptr) {
    grantsRefuse(w, 401, "unauthorized");
    return false;
  }
  if (u->Role == "admin") return true;
  if (!ACL) {
    grantsRefuse(w, 403, "forbidden");
    return false;
  }
  auto set = ACL->LoadSet(r.Context(), u, st);
  if (!set || !*set || (*set)->Effective(rel) < level) {
    grantsRefuse(w, 403, below);
    return false;
  }
  if (key.empty() || (*set)->AllowsAt(rel, key)) return true;
  kit::writePermDeniedSource(w, r, key, (*set)->WhyAt(rel, key));
  return false;
}

bool Grants::requireOwner(http::ResponseWriter& w, const http::Request& r, const model::Storage& st,
                          std::string_view rel, std::string_view key) const {
  return requireLevel(w, r, st, rel, key, static_cast<int>(acl::LevelOwner), "only an owner can manage permissions here");
}

bool Grants::requireEditor(http::ResponseWriter& w, const http::Request& r, const model::Storage& st,
                           std::string_view rel, std::string_view key) const {
  return requireLevel(w, r, st, rel, key, static_cast<int>(acl::LevelEditor), "forbidden");
}

bool Grants::grantIsDir(const base::Context& ctx, const model::Storage& st, std::string_view rel) const {
  if (rel.empty()) return true;
  auto n = Store->GetNodeByPath(ctx, st.ID, pathkey::Hash(st.ID, kit::NormalizeDBPath(rel)));
  return !n || n->Type == "dir";
}

bool Grants::groupForStorage(const base::Context& ctx, const model::Group& g) const {
  auto scope = kit::ConfinedScope(ctx);
  return !scope || (g.ProviderID && *g.ProviderID == scope->ProviderID);
}

void Grants::changed(const base::Context& ctx, const model::FileGrant& g) const {
  std::vector<int64_t> ids;
  if (g.UserID > 0) {
    ids.push_back(g.UserID);
  } else if (g.GroupID > 0) {
    if (auto members = Store->ListGroupMembers(ctx, g.GroupID))
      for (const auto& m : *members) ids.push_back(m.UserID);
  }
  // Every door judges by the holders' next permission load.
  perm::InvalidateFor(ctx, ids);
  if (Announce) Announce(ctx, ids);
}

std::optional<model::Storage> Grants::authorizeGrant(http::ResponseWriter& w, const http::Request& r,
                                                     const model::FileGrant& g) const {
  auto st = Store->GetStorage(r.Context(), g.StorageID);
  if (!st) {
    grantsRefuse(w, 404, "storage not found");
    return std::nullopt;
  }
  if (!kit::OwnsStorage(w, r, st->ID, "grant")) return std::nullopt;
  std::string rel = acl::CleanRel(g.PathPrefix);
  if (!filekit::RootAllowsIn(r.Context(), &*st, rel)) {
    grantsRefuse(w, 403, "path outside confined root");
    return std::nullopt;
  }
  if (!requireOwner(w, r, *st, rel, "share.users")) return std::nullopt;
  return *st;
}

void Grants::List(http::ResponseWriter& w, http::Request& r) {
  const base::Context& ctx = r.Context();
  auto at = resolvePath(w, r, r.QueryValue("path"));
  if (!at || !requireOwner(w, r, at->storage, at->rel, "")) return;
  auto users = Store->ListFileGrantsByStorage(ctx, at->storage.ID);
  if (!users) return grantsRefuse(w, 500, users.error().message());
  auto groups = Store->ListGroupFileGrantsByStorage(ctx, at->storage.ID);
  if (!groups) return grantsRefuse(w, 500, groups.error().message());
  ojson direct = ojson::array(), inherited = ojson::array();
  auto place = [&](model::FileGrant g, const char* kind) {
    g.PathPrefix = acl::CleanRel(g.PathPrefix);
    bool isDirect = g.PathPrefix == at->rel;
    if (!isDirect && !grantsAbove(g.PathPrefix, at->rel)) return;
    std::string email, display;
    if (g.GroupID > 0 && g.UserID == 0) {
      if (auto grp = Store->GetGroup(ctx, g.GroupID)) g.GroupName = grp->Name;
    } else if (auto u = Store->GetUser(ctx, g.UserID)) {
      email = u->Email;
      display = u->DisplayName;
      g.UserName = model::PersonLabel(u->DisplayName, u->Username, u->Email);
    }
    ojson row = g;
    row["kind"] = kind;
    row["user_email"] = email;
    row["user_display_name"] = display;
    row["inherited"] = !isDirect;
    (isDirect ? direct : inherited).push_back(std::move(row));
  };
  for (const auto& g : *users) place(g, "user");
  for (const auto& g : *groups) place(g, "group");
  std::string effective;
  if (ACL) {
    if (auto set = ACL->LoadSet(ctx, auth::UserFrom(ctx), at->storage); set && *set)
      effective = acl::String(static_cast<acl::Level>((*set)->Effective(at->rel)));
  }
  kit::WriteJSON(w, 200, ojson{{"path", grantsPath(at->storage, at->rel)},
                               {"storage_rbac", at->storage.RBACEnabled},
                               {"direct", std::move(direct)},
                               {"inherited", std::move(inherited)},
                               {"effective", effective}});
}

void Grants::Create(http::ResponseWriter& w, http::Request& r) {
  const base::Context& ctx = r.Context();
  auto body = grantsBody(r);
  std::optional<std::string> path, level;
  std::optional<int64_t> userID, groupID;
  if (body) {
    path = grantsText(*body, "path");
    level = grantsText(*body, "level");
    userID = grantsInt(*body, "user_id");
    groupID = grantsInt(*body, "group_id");
  }
  if (!body || !path || !level || !userID || !groupID) return grantsRefuse(w, 400, "bad json");
  auto at = resolvePath(w, r, *path);
  if (!at) return;
  // Reserved names and vault insides cannot be granted; app folder locks
  // do not hold a grant back.
  if (kit::Gate(w, r, ACL.get(), at->storage.ID, {kit::GateTarget(at->rel, syspath::VerbWrite, true)})) return;
  if (!at->storage.RBACEnabled)
    return grantsRefuse(w, 409, "enable RBAC on this storage before granting per-item access");
  if (!requireOwner(w, r, at->storage, at->rel, "share.users")) return;
  if (!grantsLevelValid(*level)) return grantsRefuse(w, 400, "invalid level");
  const model::User* caller = auth::UserFrom(ctx);
  model::FileGrant g;
  g.StorageID = at->storage.ID;
  g.PathPrefix = at->rel;
  g.Level = *level;
  if (caller != nullptr) g.CreatedBy = caller->ID;
  if (*groupID > 0) {
    if (*userID > 0) return grantsRefuse(w, 400, "give user_id or group_id, not both");
    auto grp = Store->GetGroup(ctx, *groupID);
    if (!grp || !groupForStorage(ctx, *grp)) return grantsRefuse(w, 404, "group not found");
    g.GroupID = grp->ID;
    g.IsDir = grantIsDir(ctx, at->storage, at->rel);
    auto made = Store->CreateGroupFileGrant(ctx, g);
    if (!made) return grantsRefuse(w, 500, made.error().message());
    made->GroupName = grp->Name;
    changed(ctx, *made);
    return kit::WriteJSON(w, 200, ojson(*made));
  }
  if (*userID <= 0) return grantsRefuse(w, 400, "missing user_id");
  auto u = Store->GetUser(ctx, *userID);
  if (!u || !kit::UserInTenant(ctx, &*u)) return grantsRefuse(w, 404, "user not found");
  if (u->Role == "viewer" && *level != "viewer")
    return grantsRefuse(w, 400, "a viewer account can only be granted viewer access");
  g.UserID = u->ID;
  g.IsDir = grantIsDir(ctx, at->storage, at->rel);
  auto made = Store->CreateFileGrant(ctx, g);
  if (!made) return grantsRefuse(w, 500, made.error().message());
  changed(ctx, *made);
  kit::WriteJSON(w, 200, ojson(*made));
}

void Grants::changeLevel(http::ResponseWriter& w, http::Request& r, bool group) {
  const base::Context& ctx = r.Context();
  auto id = filekit::ParseID(r.PathValue("id"));
  if (!id) return grantsRefuse(w, 400, "bad id");
  auto g = group ? Store->GetGroupFileGrant(ctx, *id) : Store->GetFileGrant(ctx, *id);
  if (!g) return grantsRefuse(w, 404, "grant not found");
  auto body = grantsBody(r);
  std::optional<std::string> level = body ? grantsText(*body, "level") : std::nullopt;
  if (!level) return grantsRefuse(w, 400, "bad json");
  if (!grantsLevelValid(*level)) return grantsRefuse(w, 400, "invalid level");
  if (!authorizeGrant(w, r, *g)) return;
  if (!group) {
    if (auto u = Store->GetUser(ctx, g->UserID); u && u->Role == "viewer" && *level != "viewer")
      return grantsRefuse(w, 400, "a viewer account can only be granted viewer access");
  }
  auto st = group ? Store->UpdateGroupFileGrantLevel(ctx, g->ID, *level) : Store->UpdateFileGrantLevel(ctx, g->ID, *level);
  if (!st) return grantsRefuse(w, 500, st.error().message());
  changed(ctx, *g);
  kit::WriteJSON(w, 200, ojson{{"ok", true}});
}

void Grants::remove(http::ResponseWriter& w, http::Request& r, bool group, bool admin) {
  const base::Context& ctx = r.Context();
  auto id = filekit::ParseID(r.PathValue("id"));
  if (!id) return grantsRefuse(w, 400, "bad id");
  auto g = group ? Store->GetGroupFileGrant(ctx, *id) : Store->GetFileGrant(ctx, *id);
  if (!g) return grantsRefuse(w, 404, "grant not found");
  if (admin) {
    if (!kit::OwnsStorage(w, r, g->StorageID, "grant")) return;
  } else if (!authorizeGrant(w, r, *g)) {
    return;
  }
  auto st = group ? Store->DeleteGroupFileGrant(ctx, g->ID) : Store->DeleteFileGrant(ctx, g->ID);
  if (!st) return grantsRefuse(w, 500, st.error().message());
  changed(ctx, *g);
  kit::WriteJSON(w, 200, ojson{{"ok", true}});
}

void Grants::Update(http::ResponseWriter& w, http::Request& r) { changeLevel(w, r, false); }
void Grants::UpdateGroup(http::ResponseWriter& w, http::Request& r) { changeLevel(w, r, true); }
void Grants::Delete(http::ResponseWriter& w, http::Request& r) { remove(w, r, false, false); }
void Grants::DeleteGroup(http::ResponseWriter& w, http::Request& r) { remove(w, r, true, false); }
void Grants::AdminDelete(http::ResponseWriter& w, http::Request& r) { remove(w, r, false, true); }
void Grants::AdminDeleteGroup(http::ResponseWriter& w, http::Request& r) { remove(w, r, true, true); }

void Grants::SearchUsers(http::ResponseWriter& w, http::Request& r) {
  const base::Context& ctx = r.Context();
  std::string q = base::ToLower(base::TrimSpace(r.QueryValue("q")));
  auto users = Store->ListUsers(ctx);
  if (!users) return grantsRefuse(w, 500, users.error().message());
  ojson out = ojson::array();
  for (const auto& u : *users) {
    if (static_cast<int>(out.size()) >= kSearchLimit) break;
    if (!kit::UserInTenant(ctx, &u)) continue;
    if (!q.empty() && base::ToLower(u.Email).find(q) == std::string::npos &&
        base::ToLower(u.DisplayName).find(q) == std::string::npos &&
        base::ToLower(u.Username).find(q) == std::string::npos)
      continue;
    out.push_back(grantsPerson(u));
  }
  kit::WriteJSON(w, 200, ojson{{"users", std::move(out)}});
}

void Grants::SearchGroups(http::ResponseWriter& w, http::Request& r) {
  const base::Context& ctx = r.Context();
  std::string q = base::ToLower(base::TrimSpace(r.QueryValue("q")));
  auto groups = Store->ListGroups(ctx);
  if (!groups) return grantsRefuse(w, 500, groups.error().message());
  ojson out = ojson::array();
  for (const auto& g : *groups) {
    if (static_cast<int>(out.size()) >= kSearchLimit) break;
    if (!groupForStorage(ctx, g)) continue;
    if (!q.empty() && base::ToLower(g.Name).find(q) == std::string::npos) continue;
    out.push_back(ojson{{"id", g.ID}, {"name", g.Name}, {"description", g.Description}});
  }
  kit::WriteJSON(w, 200, ojson{{"groups", std::move(out)}});
}

kit::IPLimiter& Grants::lookups() {
  std::call_once(lookupsOnce_, [this] { lookups_ = std::make_unique<kit::IPLimiter>(std::chrono::hours(1), 100); });
  return *lookups_;
}

void Grants::Resolve(http::ResponseWriter& w, http::Request& r) {
  const base::Context& ctx = r.Context();
  std::string email = base::ToLower(base::TrimSpace(r.QueryValue("email")));
  if (email.empty()) return grantsRefuse(w, 400, "missing email");
  // Any signed-in account may look addresses of its tenant up, so the
  // lookups of one account are counted like the share mails it sends.
  const model::User* caller = auth::UserFrom(ctx);
  if (!lookups().allowN("grant-lookup:" + std::to_string(caller != nullptr ? caller->ID : 0), 1)) {
    return kit::WriteJSON(w, 429, ojson{{"error", "rate_limited"},
                                        {"message", srvtext::Text(kit::RequestLang(r), "server.grants.lookup_limited")}});
  }
  auto u = Store->GetUserByEmail(ctx, email);
  if (!u || !kit::UserInTenant(ctx, &*u)) return kit::WriteJSON(w, 200, ojson{{"found", false}});
  kit::WriteJSON(w, 200, ojson{{"found", true}, {"user", grantsPerson(*u)}});
}

void Grants::AdminList(http::ResponseWriter& w, http::Request& r) {
  const base::Context& ctx = r.Context();
  auto users = Store->ListAllFileGrants(ctx);
  if (!users) return grantsRefuse(w, 500, users.error().message());
  auto scope = kit::ConfinedScope(ctx);
  std::map<int64_t, std::string> storageNames, emails, labels, groupNames;
  auto storageName = [&](int64_t id) -> const std::string& {
    auto it = storageNames.find(id);
    if (it != storageNames.end()) return it->second;
    auto st = Store->GetStorage(ctx, id);
    return storageNames[id] = st ? st->Name : std::string();
  };
  auto person = [&](int64_t id) {
    if (!emails.count(id)) {
      auto u = Store->GetUser(ctx, id);
      emails[id] = u ? u->Email : std::string();
      labels[id] = u ? model::PersonLabel(u->DisplayName, u->Username, u->Email) : std::string();
    }
  };
  auto groupName = [&](int64_t id) -> const std::string& {
    auto it = groupNames.find(id);
    if (it != groupNames.end()) return it->second;
    auto g = Store->GetGroup(ctx, id);
    return groupNames[id] = g ? g->Name : std::string();
  };
  ojson out = ojson::array();
  auto common = [&](const model::FileGrant& g) {
    std::string prefix = acl::CleanRel(g.PathPrefix);
    ojson row{{"id", g.ID},
              {"storage_id", g.StorageID},
              {"storage_name", storageName(g.StorageID)},
              {"path", storageName(g.StorageID) + "://" + prefix},
              {"path_prefix", prefix},
              {"is_dir", g.IsDir}};
    // Who made it, for the administration's list.
    if (g.CreatedBy && *g.CreatedBy > 0) {
      person(*g.CreatedBy);
      row["created_by"] = *g.CreatedBy;
      row["created_by_name"] = labels[*g.CreatedBy];
    }
    return row;
  };
  for (const auto& g : *users) {
    if (scope && !scope->CanAccessStorage(g.StorageID)) continue;
    person(g.UserID);
    ojson row = common(g);
    row["user_id"] = g.UserID;
    row["user_email"] = emails[g.UserID];
    row["user_name"] = labels[g.UserID];
    row["level"] = g.Level;
    row["created_at"] = base::FormatRFC3339(g.CreatedAt);
    row["kind"] = "user";
    out.push_back(std::move(row));
  }
  auto groups = Store->ListAllGroupFileGrants(ctx);
  if (!groups) return grantsRefuse(w, 500, groups.error().message());
  for (const auto& g : *groups) {
    if (scope && !scope->CanAccessStorage(g.StorageID)) continue;
    ojson row = common(g);
    row["group_id"] = g.GroupID;
    row["group_name"] = groupName(g.GroupID);
    row["level"] = g.Level;
    row["created_at"] = base::FormatRFC3339(g.CreatedAt);
    row["kind"] = "group";
    out.push_back(std::move(row));
  }
  kit::WriteJSON(w, 200, ojson{{"grants", std::move(out)}});
}

void RegisterGrants(routes::HandlerSet& set, std::shared_ptr<Grants> g) {
  using Op = void (Grants::*)(http::ResponseWriter&, http::Request&);
  const std::pair<const char*, Op> ops[] = {
      {"Grants.List", &Grants::List},
      {"Grants.Create", &Grants::Create},
      {"Grants.Update", &Grants::Update},
      {"Grants.Delete", &Grants::Delete},
      {"Grants.UpdateGroup", &Grants::UpdateGroup},
      {"Grants.DeleteGroup", &Grants::DeleteGroup},
      {"Grants.SearchUsers", &Grants::SearchUsers},
      {"Grants.SearchGroups", &Grants::SearchGroups},
      {"Grants.Resolve", &Grants::Resolve},
      {"Grants.AdminList", &Grants::AdminList},
      {"Grants.AdminDelete", &Grants::AdminDelete},
      {"Grants.AdminDeleteGroup", &Grants::AdminDeleteGroup},
      {"Grants.Invite", &Grants::Invite},
  };
  for (const auto& [action, op] : ops)
    set.Set(action, [g, op](http::ResponseWriter& w, http::Request& r) { ((*g).*op)(w, r); });
}

}  // namespace tavmo::handlers::grants
