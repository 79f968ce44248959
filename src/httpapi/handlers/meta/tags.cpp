#include "httpapi/handlers/meta/tags.h"

#include <algorithm>
#include <map>
#include <set>

#include "base/strings.h"
#include "catalogue/db/store.h"
#include "kit/tagname/tagname.h"
#include "signin/auth/token_guards.h"
#include "signin/auth/user.h"
#include "httpapi/handlers/filekit/guards.h"
#include "httpapi/handlers/kit/tenant_gates.h"
#include "httpapi/handlers/meta/meta.h"
#include "files/callerfs/reach.h"

namespace tavmo::handlers::meta {

namespace {

using tagIdent = std::pair<std::string, std::string>;  // (kind, key)

std::string keyOfTag(const model::Tag& t) { return t.Key.empty() ? tagname::Key(t.Name) : t.Key; }

bool validKind(std::string_view kind) { return kind == kTagPersonal || kind == kTagTeam; }

// The access set of each storage, loaded once; null when it cannot be.
class setsByStorage {
 public:
  setsByStorage(const base::Context& ctx, db::Store* store, kit::ACLResolver* acl) : ctx_(ctx), store_(store), acl_(acl) {}
  const kit::AccessSet* of(int64_t storage_id, const model::Storage* known = nullptr) {
    auto it = sets_.find(storage_id);
    if (it != sets_.end()) return it->second.get();
    kit::SetPtr set;
    std::optional<model::Storage> st;
    if (known != nullptr) {
      st = *known;
    } else if (store_ != nullptr) {
      if (auto got = store_->GetStorage(ctx_, storage_id)) st = std::move(*got);
    }
    if (st && acl_ != nullptr) {
      if (auto loaded = acl_->LoadSet(ctx_, auth::UserFrom(ctx_), *st)) set = *loaded;
    }
    return sets_.emplace(storage_id, std::move(set)).first->second.get();
  }

 private:
  base::Context ctx_;
  db::Store* store_;
  kit::ACLResolver* acl_;
  std::map<int64_t, kit::SetPtr> sets_;
};

}  // namespace

std::optional<tagCaller> tagCallerOf(const base::Context& ctx) {
  const auto* u = auth::UserFrom(ctx);
  if (u == nullptr || u->ID <= 0) return std::nullopt;
  tagCaller c;
  c.UserID = u->ID;
  if (auto scope = kit::ConfinedScope(ctx)) {
    c.Bound = true;
    c.TenantID = scope->ProviderID;
  }
  return c;
}

std::vector<model::Node> visibleNodesFor(const base::Context& ctx, db::Store* store, kit::ACLResolver* acl,
                                         std::vector<model::Node> nodes) {
  nodes = filekit::ConfineNodesToRoot(ctx, store, confineNodesToTenant(ctx, std::move(nodes)));
  if (acl == nullptr) return nodes;
  setsByStorage sets(ctx, store, acl);
  std::vector<model::Node> out;
  out.reserve(nodes.size());
  for (auto& n : nodes) {
    const kit::AccessSet* set = sets.of(n.StorageID);
    if (set != nullptr && set->Effective(kit::CleanRel(n.Path)) > kit::kLevelNone) out.push_back(std::move(n));
  }
  return out;
}

model::TagQuery tagQueryFor(const tagCaller& c) {
  model::TagQuery q;
  q.OwnerID = c.UserID;
  q.Team = true;
  if (c.Bound) q.TeamTenants = std::vector<int64_t>{c.TenantID, 0};
  return q;
}

bool tagVisible(const tagCaller& c, const model::Tag& t) {
  if (t.Kind == kTagPersonal) return t.OwnerID && *t.OwnerID == c.UserID;
  if (t.Kind == kTagTeam) return t.TenantID && (!c.Bound || *t.TenantID == c.TenantID || *t.TenantID == 0);
  return false;
}

int tagOps::level(const base::Context& ctx, const model::Node& node) const {
  if (acl == nullptr) return kit::kLevelOwner;
  if (store == nullptr) return kit::kLevelNone;
  auto st = store->GetStorage(ctx, node.StorageID);
  if (!st) return kit::kLevelNone;
  auto set = acl->LoadSet(ctx, auth::UserFrom(ctx), *st);
  if (!set || !*set) return kit::kLevelNone;
  int lv = (*set)->Effective(kit::CleanRel(node.Path));
  if (lv >= kit::kLevelEditor && !auth::TokenAllows(ctx, "write")) lv = kit::kLevelViewer;
  return lv;
}

base::Result<std::vector<model::Tag>> tagOps::visibleOnNode(const base::Context& ctx, const tagCaller& c,
                                                            int64_t node_id) const {
  auto tags = TRY(store->ListNodeTags(ctx, node_id));
  std::erase_if(tags, [&](const model::Tag& t) { return !tagVisible(c, t); });
  return tags;
}

base::Result<std::pair<std::vector<int64_t>, std::string>> resolveTagIDs(const base::Context& ctx, db::Store* store,
                                                                         const tagCaller& c, std::string_view name,
                                                                         std::string_view kind) {
  std::string key = tagname::Key(name);
  auto tags = TRY(store->ListTags(ctx, tagQueryFor(c)));
  std::pair<std::vector<int64_t>, std::string> out;
  for (const auto& t : tags) {
    if (!tagVisible(c, t) || (!kind.empty() && t.Kind != kind) || keyOfTag(t) != key) continue;
    if (out.first.empty()) out.second = t.Name;
    out.first.push_back(t.ID);
  }
  return out;
}

int64_t tagOps::teamTenantFor(const base::Context& ctx, const tagCaller& c, const model::Node& node) const {
  if (c.Bound) return c.TenantID;
  auto id = store->GetProviderIDForStorage(ctx, node.StorageID);
  return id && *id ? **id : 0;
}

base::Result<model::Tag> tagOps::ensureTag(const base::Context& ctx, const tagCaller& c, std::string_view kind,
                                           std::string_view name, int64_t team_tenant) const {
  std::string key = tagname::Key(name);
  model::TagQuery q;
  if (kind == kTagPersonal) {
    q.OwnerID = c.UserID;
  } else {
    q.Team = true;
    q.TeamTenants = std::vector<int64_t>{team_tenant};
  }
  auto find = [&]() -> base::Result<std::optional<model::Tag>> {
    auto tags = TRY(store->ListTags(ctx, q));
    for (auto& t : tags)
      if (t.Kind == kind && keyOfTag(t) == key) return std::optional<model::Tag>(std::move(t));
    return std::optional<model::Tag>();
  };
  if (auto found = TRY(find())) return *found;
  model::Tag t;
  t.Kind = std::string(kind);
  t.Name = std::string(name);
  t.Key = key;
  if (kind == kTagPersonal)
    t.OwnerID = c.UserID;
  else
    t.TenantID = team_tenant;
  auto made = store->CreateTag(ctx, t);
  if (made) return made;
  // Another request may have made it meanwhile.
  if (auto found = TRY(find())) return *found;
  return base::Fail(made.error());
}

base::Result<std::vector<tagItem>> tagOps::set(const base::Context& ctx, const tagCaller& c, const model::Node& node,
                                               int lv, const std::vector<std::string>& names, std::string_view kind,
                                               const std::optional<std::vector<tagItem>>& items) const {
  std::string k = kind.empty() ? std::string(kTagPersonal) : std::string(kind);
  if (!validKind(k)) return base::Fail(base::Error(kErrTagKind));
  auto current = TRY(visibleOnNode(ctx, c, node.ID));

  std::vector<tagIdent> desired;
  std::map<tagIdent, std::string> display;
  auto want = [&](std::string kd, std::string key, std::string name) {
    tagIdent id{std::move(kd), std::move(key)};
    if (display.contains(id)) return;
    display[id] = std::move(name);
    desired.push_back(std::move(id));
  };
  if (items) {
    for (const auto& it : *items) {
      if (!validKind(it.Kind)) return base::Fail(base::Error(kErrTagKind));
      auto clean = TRY(tagname::Clean(it.Name));
      want(it.Kind, tagname::Key(clean), clean);
    }
  } else {
    for (const auto& n : names) {
      auto clean = TRY(tagname::Clean(n));
      std::string key = tagname::Key(clean);
      bool kept = false;
      for (const auto& t : current) {
        if (keyOfTag(t) != key) continue;
        want(t.Kind, key, t.Name);
        kept = true;
      }
      if (!kept) want(k, key, clean);
    }
  }

  std::set<tagIdent> have;
  for (const auto& t : current) have.insert({t.Kind, keyOfTag(t)});
  std::vector<const model::Tag*> removing;
  for (const auto& t : current)
    if (!display.contains({t.Kind, keyOfTag(t)})) removing.push_back(&t);
  std::vector<tagIdent> adding;
  for (const auto& id : desired)
    if (!have.contains(id)) adding.push_back(id);

  bool team = std::any_of(removing.begin(), removing.end(), [](const model::Tag* t) { return t->Kind == kTagTeam; }) ||
              std::any_of(adding.begin(), adding.end(), [](const tagIdent& id) { return id.first == kTagTeam; });
  if (team && lv < kit::kLevelEditor) return base::Fail(base::Error(kErrTeamTagLevel));

  db::IDs add, remove;
  std::optional<int64_t> tenant;
  for (const auto& id : adding) {
    if (id.first == kTagTeam && !tenant) tenant = teamTenantFor(ctx, c, node);
    auto t = TRY(ensureTag(ctx, c, id.first, display[id], tenant.value_or(0)));
    add.push_back(t.ID);
  }
  for (const auto* t : removing) remove.push_back(t->ID);
  if (!add.empty() || !remove.empty()) TRY(store->LinkNodeTags(ctx, node.ID, add, remove));
  return itemsOf(TRY(visibleOnNode(ctx, c, node.ID)));
}

base::Result<std::vector<model::Tag>> tagOps::visibleVocabulary(const base::Context& ctx, const tagCaller& c,
                                                                int64_t storage_id) const {
  model::TagQuery q = tagQueryFor(c);
  auto tags = TRY(store->ListTags(ctx, q));
  std::erase_if(tags, [&](const model::Tag& t) { return !tagVisible(c, t); });
  if (tags.empty()) return tags;
  std::set<int64_t> visible;
  for (const auto& t : tags) visible.insert(t.ID);
  auto placements = TRY(store->ListTagPlacements(ctx, q));
  std::map<int64_t, model::Storage> enabled;
  if (auto list = callerfs::TenantStorages(ctx, *store))
    for (auto& st : *list) enabled.emplace(st.ID, std::move(st));
  auto scope = kit::ConfinedScope(ctx);
  auto root = filekit::CallerRoot(ctx);
  setsByStorage sets(ctx, store, acl);
  std::set<int64_t> placed;
  for (const auto& p : placements) {
    if (!visible.contains(p.TagID) || placed.contains(p.TagID)) continue;
    if (storage_id > 0 && p.StorageID != storage_id) continue;
    auto st = enabled.find(p.StorageID);
    if (st == enabled.end()) continue;
    if (scope && !scope->CanAccessStorage(p.StorageID)) continue;
    if (root && !root->Within(st->second.Name, p.Path)) continue;
    if (acl != nullptr) {
      const kit::AccessSet* set = sets.of(p.StorageID, &st->second);
      if (set == nullptr || set->Effective(kit::CleanRel(p.Path)) <= kit::kLevelNone) continue;
    }
    placed.insert(p.TagID);
  }
  std::erase_if(tags, [&](const model::Tag& t) { return !placed.contains(t.ID); });
  return tags;
}

std::vector<tagItem> itemsOf(std::vector<model::Tag> tags) {
  std::stable_sort(tags.begin(), tags.end(), [](const model::Tag& a, const model::Tag& b) { return a.ID < b.ID; });
  std::set<tagIdent> seen;
  std::vector<tagItem> out;
  for (const auto& t : tags) {
    std::string key = keyOfTag(t);
    if (!seen.insert({t.Kind, key}).second) continue;
    out.push_back({t.Name, t.Kind, key});
  }
  std::stable_sort(out.begin(), out.end(), [](const tagItem& a, const tagItem& b) {
    if (a.Key != b.Key) return a.Key < b.Key;
    return a.Kind == kTagPersonal && b.Kind != kTagPersonal;
  });
  return out;
}

std::vector<std::string> namesOf(const std::vector<tagItem>& items) {
  std::set<std::string> keys;
  std::vector<std::string> out;
  for (const auto& it : items)
    if (keys.insert(it.Key.empty() ? tagname::Key(it.Name) : it.Key).second) out.push_back(it.Name);
  return out;
}

bool badTagInput(const base::Error& err) {
  return base::Is(err, kErrTagKind) || base::Is(err, tagname::kErrEmpty) || base::Is(err, tagname::kErrControl) ||
         base::Is(err, tagname::kErrTooLong);
}

}  // namespace tavmo::handlers::meta
