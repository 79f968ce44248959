#include <map>
#include <set>

#include "access/group/group.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "catalogue/db/store.h"
#include "lib/crypto/hash.h"
#include "signin/auth/drivers/ldap/ldap.h"

namespace tavmo::auth::ldap {

namespace {

base::Logger groupsLog() { return base::DefaultLogger(); }

bool sameTenant(const std::optional<int64_t>& a, const std::optional<int64_t>& b) {
  if (!a || !b) return !a && !b;
  return *a == *b;
}

bool sameLinks(const std::vector<model::GroupLink>& a, const std::vector<model::GroupLink>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i].Kind != b[i].Kind || a[i].Value != b[i].Value) return false;
  return true;
}

size_t nameRunes(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) i += base::DecodeRune(s, i).width;
  return n;
}

// The first n characters of s.
std::string firstRunes(std::string_view s, size_t n) {
  size_t i = 0;
  for (size_t k = 0; k < n && i < s.size(); ++k) i += base::DecodeRune(s, i).width;
  return std::string(s.substr(0, i));
}

// The first attribute value of a DN's first part, or "".
std::string firstName(std::string_view dn) {
  auto parsed = ::tavmo::ldap::ParseDN(dn);
  if (!parsed || parsed->empty() || parsed->front().empty()) return "";
  return parsed->front().front().second;
}

}  // namespace

std::vector<std::string> groupValues(const std::vector<std::string>& raw) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  auto add = [&](const std::string& v) {
    if (v.empty() || v.size() > 512 || seen.contains(v)) return;
    seen.insert(v);
    out.push_back(v);
  };
  for (const auto& r : raw) {
    add(group::LDAPValue(r));
    auto dn = ::tavmo::ldap::ParseDN(r);
    if (dn && !dn->empty() && !dn->front().empty()) add(group::LDAPValue(dn->front().front().second));
  }
  return out;
}

std::string groupID(std::string_view prefix, const Entry& e) {
  std::string uuid = base::ToLower(base::TrimSpace(e.Value("entryUUID")));
  if (!uuid.empty()) return std::string(prefix) + uuid;
  std::string guid = e.Value("objectGUID");
  if (guid.size() == 16) return std::string(prefix) + base::HexEncode(guid);
  return std::string(prefix) + "dn:" + crypto::Sha256Hex(group::LDAPValue(e.DN));
}

std::string legacyGroupID(std::string_view prefix, const Entry& e) {
  if (!base::TrimSpace(e.Value("entryUUID")).empty() || e.Value("objectGUID").size() == 16) return "";
  return std::string(prefix) + "dn:" + group::LDAPValue(e.DN);
}

std::string groupName(const Entry& e) {
  std::string name(base::TrimSpace(e.Value("cn")));
  if (name.empty()) name = firstName(e.DN);
  if (name.empty()) name = e.DN;
  if (nameRunes(name) >= 256) name = firstRunes(name, 255);
  return name;
}

std::string freeName(std::string_view want, const std::vector<std::string>& names) {
  std::string base(want);
  if (nameRunes(base) > 90) base = firstRunes(base, 90);
  auto used = [&](const std::string& n) {
    for (const auto& have : names)
      if (have == n) return true;
    return false;
  };
  if (!used(base)) return base;
  std::string next = base + " (LDAP)";
  for (int i = 2; used(next); ++i) next = fmt::format("{} (LDAP {})", base, i);
  return next;
}

base::Result<std::vector<std::string>> Driver::linkGroupsOf(const base::Context& ctx, Conn& c, const Entry& e,
                                                            std::string_view name) const {
  std::vector<std::string> raw;
  if (!groupAttr_.empty()) raw = e.Values(groupAttr_);
  if (!groupFilter_.empty()) {
    raw.clear();
    if (!bindDN_.empty()) {
      if (auto st = c.Bind(ctx, bindDN_, bindPass_); !st) {
        return base::Fail(base::Wrap(st.error(), "service bind for the group search"));
      }
    }
    std::string filter = base::ReplaceAll(groupFilter_, "%s", ::tavmo::ldap::EscapeFilter(e.DN));
    filter = base::ReplaceAll(filter, "%u", ::tavmo::ldap::EscapeFilter(base::ToLower(base::TrimSpace(name))));
    ::tavmo::ldap::SearchRequest req{groupBaseDN_.empty() ? baseDN_ : groupBaseDN_,
                                     ::tavmo::ldap::Scope::kWholeSubtree, 1000, 0, filter, {"dn"}};
    auto entries = ::tavmo::ldap::EntriesOf(c.Search(ctx, req));
    if (!entries) return base::Fail(base::Wrap(entries.error(), "group search"));
    for (const auto& g : *entries) raw.push_back(g.DN);
  }
  return groupValues(raw);
}

base::Result<bool> Driver::applyGroups(const base::Context& ctx, const model::User& u,
                                       const std::vector<std::string>& values) const {
  // A tenant's own directory never speaks for groups outside that tenant.
  std::vector<std::string> own = values;
  if (ownerTenant_ != 0 && u.ProviderID.value_or(0) != ownerTenant_) own.clear();
  if (auto st = store_->SetUserLDAPGroups(ctx, u.ID, own); !st) {
    return base::Fail(base::Wrap(st.error(), "record LDAP groups"));
  }
  auto changed = group::SyncLinked(ctx, *store_, &u, group::kSourceLDAP, own, Directory());
  if (!changed) return base::Fail(base::Wrap(changed.error(), "update LDAP-linked groups"));
  return *changed;
}

model::User Driver::syncLinkGroups(const base::Context& ctx, Conn& c, const model::User& u, const Entry& e,
                                   std::string_view name) const {
  if (!linksGroups()) return u;
  auto values = linkGroupsOf(ctx, c, e, name);
  if (!values) {
    groupsLog().Warn("ldap: could not read the account's LDAP groups; its group memberships are left as they are",
                     {{"dn", e.DN}, {"err", values.error()}});
    return u;
  }
  if (auto changed = applyGroups(ctx, u, *values); !changed) {
    groupsLog().Warn("ldap: could not bring the account's LDAP groups in step", {{"user_id", u.ID}, {"err", changed.error()}});
  }
  if (auto st = group::SyncLevels(ctx, *store_, {u.ID}); !st) {
    groupsLog().Warn("ldap: could not bring the account's level in step with its groups",
                     {{"user_id", u.ID}, {"err", st.error()}});
  }
  auto fresh = store_->GetUser(ctx, u.ID);
  return fresh ? *fresh : u;
}

base::Result<std::vector<directoryGroup>> Driver::listGroups(const base::Context& ctx, Conn& c) const {
  std::string filter = syncGroupFilterRaw_.empty() ? std::string(kDefaultGroupFilter) : syncGroupFilterRaw_;
  ::tavmo::ldap::SearchRequest req{groupBaseDN_.empty() ? baseDN_ : groupBaseDN_, ::tavmo::ldap::Scope::kWholeSubtree,
                                   0, 0, filter, {"cn", "entryUUID", "objectGUID"}};
  auto res = TRY(c.SearchWithPaging(ctx, req, 500));
  std::vector<directoryGroup> out;
  std::string prefix = Directory() + ":";
  for (const auto& e : res.Entries) {
    out.push_back({groupID(prefix, e), e.DN, groupName(e), legacyGroupID(prefix, e)});
  }
  return out;
}

base::Result<std::optional<int64_t>> Driver::groupTenant(const base::Context& ctx) const {
  if (ownerTenant_ != 0) return std::optional<int64_t>(ownerTenant_);
  if (homing_.MultiTenant && !homing_.Pin.empty()) {
    auto t = store_->GetProviderBySlug(ctx, homing_.Pin);
    if (!t) {
      return base::Fail(base::Errorf("ldap: the tenant {} for synced groups: {}", base::Quote(homing_.Pin),
                                     t.error().message()));
    }
    if (!*t) return base::Fail(base::Errorf("ldap: the tenant {} for synced groups: no such tenant", base::Quote(homing_.Pin)));
    return std::optional<int64_t>((*t)->ID);
  }
  return std::optional<int64_t>();
}

base::Status Driver::refreshGroup(const base::Context& ctx, model::Group& g, const directoryGroup& dg,
                                  const std::string& normDN, std::vector<std::string>& names,
                                  auth::DirectorySyncReport& r) const {
  if (g.DirectoryState == "removed") ++r.GroupsRestored;
  std::vector<model::GroupLink> links{{std::string(group::kSourceLDAP), normDN}};
  if (g.Links) {
    for (const auto& l : *g.Links)
      if (l.Kind != group::kSourceLDAP) links.push_back(l);
  }
  std::string name = g.Name;
  if (dg.name != g.DirectoryName && g.Name == g.DirectoryName) {
    std::erase(names, g.Name);
    name = freeName(dg.name, names);
    names.push_back(name);
    ++r.GroupsRenamed;
  }
  if (name != g.Name || !sameLinks(links, g.Links.value_or(std::vector<model::GroupLink>{}))) {
    model::Group next = g;
    next.Name = name;
    next.Links = links;
    TRY(store_->UpdateGroup(ctx, next));
    g = next;
  }
  if (g.DirectoryName == dg.name && g.DirectoryState.empty()) return base::Ok();
  return store_->SetGroupDirectory(ctx, g.ID, g.DirectoryID, dg.name, "");
}

base::Status Driver::importGroups(const base::Context& ctx, const std::vector<directoryGroup>& groups,
                                  auth::DirectorySyncReport& r) const {
  r.GroupsFound = static_cast<int64_t>(groups.size());
  if (groups.empty()) {
    r.Problem("groups", base::Error("the group search found no groups; no group was changed - check group_base_dn and "
                                    "sync_group_filter"));
    return base::Ok();
  }
  std::optional<int64_t> tenant = TRY(groupTenant(ctx));
  std::vector<model::Group> all = TRY(store_->ListGroups(ctx));
  std::vector<std::string> names;
  std::map<std::string, model::Group> byID;
  std::set<std::string> handLinks;
  std::string prefix = Directory() + ":";
  for (const auto& g : all) {
    bool same = sameTenant(g.ProviderID, tenant);
    if (same) names.push_back(g.Name);
    if (g.DirectoryID.starts_with(prefix)) byID[g.DirectoryID] = g;
    if (same && g.DirectoryID.empty() && g.Links) {
      for (const auto& l : *g.Links)
        if (l.Kind == group::kSourceLDAP) handLinks.insert(group::LDAPValue(l.Value));
    }
  }
  std::set<std::string> seen;
  for (const auto& dg : groups) {
    if (ctx.Done()) return ctx.Err();
    seen.insert(dg.id);
    std::string normDN = group::LDAPValue(dg.dn);
    if (!dg.legacy.empty() && byID.contains(dg.legacy) && !byID.contains(dg.id)) {
      model::Group g = byID[dg.legacy];
      if (auto st = store_->SetGroupDirectory(ctx, g.ID, dg.id, g.DirectoryName, g.DirectoryState); !st) {
        r.Problem(dg.name, st.error());
        continue;
      }
      byID.erase(dg.legacy);
      g.DirectoryID = dg.id;
      byID[dg.id] = g;
    }
    if (auto it = byID.find(dg.id); it != byID.end()) {
      if (auto st = refreshGroup(ctx, it->second, dg, normDN, names, r); !st) r.Problem(dg.name, st.error());
      continue;
    }
    if (handLinks.contains(normDN) || handLinks.contains(group::LDAPValue(dg.name))) {
      ++r.GroupsLinkedByHand;
      continue;
    }
    model::Group g;
    g.Name = freeName(dg.name, names);
    g.Description = "From the directory: " + dg.dn;
    g.ProviderID = tenant;
    g.Links = std::vector<model::GroupLink>{{std::string(group::kSourceLDAP), normDN}};
    g.DirectoryID = dg.id;
    g.DirectoryName = dg.name;
    auto made = store_->CreateGroup(ctx, g);
    if (!made) {
      r.Problem(dg.name, made.error());
      continue;
    }
    names.push_back(g.Name);
    byID[dg.id] = *made;
    ++r.GroupsCreated;
  }
  for (const auto& [id, g] : byID) {
    if (seen.contains(id) || g.DirectoryState == "removed") continue;
    if (auto st = store_->SetGroupDirectory(ctx, g.ID, g.DirectoryID, g.DirectoryName, "removed"); !st) {
      r.Problem(g.Name, st.error());
      continue;
    }
    ++r.GroupsRemoved;
  }
  return base::Ok();
}

}  // namespace tavmo::auth::ldap
