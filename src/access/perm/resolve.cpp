#include "access/perm/resolve.h"

#include <algorithm>

#include "access/perm/conditions.h"

namespace tavmo::perm {
namespace {

Source kindSrc(const char* kind) {
  Source s;
  s.Kind = kind;
  return s;
}

std::pair<bool, Source> decide(const Def& d, int bit, Set start, const Source& baseSrc, const ruleHit* hit,
                               const std::map<std::string, std::string>& overrides, const std::string& role) {
  bool held = start.HasBit(bit);
  Source src = baseSrc;
  if (hit != nullptr) {
    if (hit->deny != nullptr) {
      held = false;
      src = ruleSource(*hit->deny, KindRule);
    } else if (hit->allow != nullptr) {
      held = true;
      src = ruleSource(*hit->allow, KindRule);
    }
  }
  if (!d.RoleOnly) {
    auto it = overrides.find(d.Key);
    if (it != overrides.end()) {
      if (it->second == "deny") {
        held = false;
        src = kindSrc(KindOverride);
      } else if (it->second == "allow") {
        held = true;
        src = kindSrc(KindOverride);
      }
    }
  }
  if (d.RoleOnly) {
    held = false;
    src = kindSrc(KindRole);
  }
  if (held && role == "viewer" && d.ViewerCapped) {
    held = false;
    src = kindSrc(KindViewerCeiling);
  }
  return {held, src};
}

void relabel(Source& s, const std::optional<GroupRef>& via) {
  if (via && (s.Kind == KindRule || s.Kind == KindRoleOff)) {
    s.GroupID = via->ID;
    s.GroupName = via->Name;
  }
}

}  // namespace

Source ruleSource(const model::PermissionRule& r, const char* kind) {
  Source s;
  s.Kind = kind;
  s.RuleID = r.ID;
  s.RuleName = r.Name;
  if (!r.Names.empty()) s.RuleNames = r.Names;
  return s;
}

std::string Source::RuleNameFor(std::string_view lang) const {
  return model::LocalizedText(RuleName, RuleNames, lang);
}

void mergeSettings(model::PermRuleSettings& into, const model::PermRuleSettings& from) {
  auto smaller = [](std::optional<int64_t>& a, const std::optional<int64_t>& b) {
    if (a && b) a = std::min(*a, *b);
    else if (b) a = b;
  };
  smaller(into.ShareLinkMaxDays, from.ShareLinkMaxDays);
  smaller(into.MaxUploadBytes, from.MaxUploadBytes);
  into.ShareLinkPasswordRequired = into.ShareLinkPasswordRequired || from.ShareLinkPasswordRequired;
  into.Require2FA = into.Require2FA || from.Require2FA;
  for (const auto& e : from.BlockedExtensions)
    if (std::find(into.BlockedExtensions.begin(), into.BlockedExtensions.end(), e) == into.BlockedExtensions.end())
      into.BlockedExtensions.push_back(e);
  for (const auto& [k, v] : from.Apps) {
    auto it = into.Apps.find(k);
    if (it != into.Apps.end() && it->second == "deny") continue;
    into.Apps[k] = v;
  }
}

bool inScope(const std::optional<int64_t>& item, const std::optional<int64_t>& account) {
  return !item || (account && *account == *item);
}
bool GroupInScope(const model::Group& g, const std::optional<int64_t>& account) {
  return inScope(g.ProviderID, account);
}

Result Resolve(const Input& in) {
  Result r;
  r.role_ = in.Role;
  r.ViaGroup = in.ViaGroup;
  r.overrides_ = in.Overrides;
  r.builtinApps_ = in.AppDecisions;
  const auto& rows = catalogueRows();
  if (in.Role == "admin") {
    r.admin_ = true;
    r.Allowed = allSet();
    r.base_ = allSet();
    r.baseSrc_ = kindSrc(KindRole);
    for (const Def& d : rows) r.Sources[d.Key] = kindSrc(KindRole);
    return r;
  }
  Set start;
  if (in.Role == "user") start = in.Defaults;
  else if (in.Role == "viewer") start = in.ViewerBase ? (*in.ViewerBase & viewerHoldable()) : viewerDefault();
  Source baseSrc = kindSrc(KindBase);
  if (in.CustomRoleID != 0) {
    auto it = std::find_if(in.Rules.begin(), in.Rules.end(),
                           [&](const model::PermissionRule& x) { return x.ID == in.CustomRoleID; });
    if (it != in.Rules.end()) {
      if (it->Enabled && inScope(it->ProviderID, in.ProviderID)) {
        start = RoleSet(*it);
        baseSrc = ruleSource(*it, KindRule);
        r.customRole_ = *it;
        r.Rules.push_back(it->ID);
        mergeSettings(r.Settings, it->Settings);
        if (!it->Conditions.Empty() && it->Effects && !it->Effects->empty()) r.conditional_.push_back(*it);
      } else {
        start = Set();
        baseSrc = ruleSource(*it, KindRoleOff);
      }
    }
  }
  r.base_ = start;
  r.baseSrc_ = baseSrc;
  uint64_t bits = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    auto [held, src] = decide(rows[i], static_cast<int>(i), start, baseSrc, nullptr, in.Overrides, in.Role);
    relabel(src, in.ViaGroup);
    if (held) bits |= uint64_t{1} << i;
    r.Sources[rows[i].Key] = std::move(src);
  }
  r.Allowed = Set(bits);
  return r;
}

Source Result::Why(std::string_view key) const {
  auto it = Sources.find(std::string(key));
  return it == Sources.end() ? Source{} : it->second;
}

std::pair<bool, Source> Result::decideAt(int64_t storage_id, std::string_view path, std::string_view key) const {
  if (admin_ || conditional_.empty() || !Conditionable(key)) return {Can(key), Why(key)};
  ruleHit hit;
  if (auto it = hits_.find(std::string(key)); it != hits_.end()) hit = it->second;
  bool matched = false;
  for (const auto& rule : conditional_) {
    if (!rule.Effects) continue;
    auto e = rule.Effects->find(std::string(key));
    if (e == rule.Effects->end() || !conditionsMatch(rule.Conditions, storage_id, path)) continue;
    matched = true;
    if (e->second == "deny" && hit.deny == nullptr) hit.deny = &rule;
    if (e->second == "allow" && hit.allow == nullptr) hit.allow = &rule;
  }
  if (!matched) return {Can(key), Why(key)};
  int bit = bitOf(key);
  auto [held, src] = decide(catalogueRows()[bit], bit, base_, baseSrc_, &hit, overrides_, role_);
  relabel(src, ViaGroup);
  return {held, src};
}

bool Result::CanAt(int64_t storage_id, std::string_view path, std::string_view key) const {
  return decideAt(storage_id, path, key).first;
}
Source Result::WhyAt(int64_t storage_id, std::string_view path, std::string_view key) const {
  return decideAt(storage_id, path, key).second;
}
bool CanAt(const Result* r, int64_t storage_id, std::string_view path, std::string_view key) {
  return r != nullptr && r->CanAt(storage_id, path, key);
}

std::vector<int64_t> Result::ConditionalRules() const {
  std::vector<int64_t> out;
  for (const auto& r : conditional_) out.push_back(r.ID);
  return out;
}

Set Result::folderKeys(bool allow) const {
  if (admin_) return Set();
  Set out;
  for (const auto& rule : conditional_) {
    if (!rule.Effects) continue;
    for (const auto& [k, v] : *rule.Effects) {
      auto [d, ok] = Lookup(k);
      if (!ok || d.RoleOnly || (role_ == "viewer" && d.ViewerCapped)) continue;
      auto o = overrides_.find(k);
      if (allow) {
        if (v != "allow" || Allowed.Has(k) || (o != overrides_.end() && o->second == "deny")) continue;
      } else if (!Conditionable(k) || o != overrides_.end()) {
        continue;
      }
      out = out.With(k);
    }
  }
  return out;
}

Set Result::AllowedInFolders() const { return folderKeys(true); }
Set Result::VariesByFolder() const { return folderKeys(false); }

bool GroupBefore(const model::Group& a, const model::Group& b) {
  if (a.Priority != b.Priority) return a.Priority > b.Priority;
  return a.ID < b.ID;
}

EffectiveRoleResult EffectiveRole(int64_t own, const std::vector<model::Group>& groups,
                                  const std::vector<model::PermissionRule>& rules,
                                  const std::optional<int64_t>& tenant) {
  if (own != 0) return {own, std::nullopt};
  std::vector<model::Group> cand;
  for (const auto& g : groups)
    if (g.RoleID && *g.RoleID != 0 && GroupInScope(g, tenant)) cand.push_back(g);
  std::stable_sort(cand.begin(), cand.end(), GroupBefore);
  const model::Group* disabled = nullptr;
  for (const auto& g : cand) {
    auto it = std::find_if(rules.begin(), rules.end(), [&](const model::PermissionRule& r) { return r.ID == *g.RoleID; });
    if (it == rules.end() || !inScope(it->ProviderID, tenant)) continue;
    if (it->Enabled) return {it->ID, g};
    if (disabled == nullptr) disabled = &g;
  }
  if (disabled != nullptr) return {*disabled->RoleID, *disabled};
  return {0, std::nullopt};
}

std::string LevelUnderGroups(const std::string& own, const model::PermissionRule* group_role,
                             const std::string& group_level) {
  if (group_role != nullptr) return RoleHolder(group_role);
  if (group_level == "user" || group_level == "viewer") return group_level;
  return own;
}

const model::PermissionRule* StartingRole(const std::vector<model::PermissionRule>& rules,
                                          const std::optional<int64_t>& tenant,
                                          const std::vector<std::string>& sso_groups) {
  if (sso_groups.empty()) return nullptr;
  for (const auto& r : rules) {
    if (!r.Enabled || !inScope(r.ProviderID, tenant) || !r.Targets) continue;
    for (const auto& t : *r.Targets)
      if (t.Kind == "sso_group" && std::find(sso_groups.begin(), sso_groups.end(), t.Value) != sso_groups.end())
        return &r;
  }
  return nullptr;
}

}  // namespace tavmo::perm
