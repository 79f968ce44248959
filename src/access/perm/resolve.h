// Permission resolution: one account's inputs to a Result.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "catalogue/model/accounts.h"
#include "access/perm/catalogue.h"

namespace tavmo::perm {

using SourceKind = std::string;
inline constexpr const char* KindRole = "role";
inline constexpr const char* KindBase = "base";
inline constexpr const char* KindRule = "rule";
inline constexpr const char* KindRoleOff = "role_off";
inline constexpr const char* KindOverride = "override";
inline constexpr const char* KindViewerCeiling = "viewer_ceiling";
inline constexpr const char* KindAppDefault = "app_default";

struct Source {
  SourceKind Kind;
  int64_t RuleID = 0;
  std::string RuleName;
  std::map<std::string, std::string> RuleNames;
  int64_t GroupID = 0;
  std::string GroupName;
  std::string RuleNameFor(std::string_view lang) const;
  bool operator==(const Source&) const = default;
};

struct GroupRef {
  int64_t ID = 0;
  std::string Name;
};

// Role name to (app key to decision).
using AppDecisions = std::map<std::string, std::map<std::string, std::string>>;

struct Input {
  int64_t UserID = 0;
  std::string Role;
  std::optional<int64_t> ProviderID;
  int64_t CustomRoleID = 0;
  std::optional<GroupRef> ViaGroup;
  std::vector<model::Group> Groups;
  Set Defaults = userDefault();
  std::optional<Set> ViewerBase;
  std::vector<model::PermissionRule> Rules;
  std::map<std::string, std::string> Overrides;
  std::map<std::string, std::string> AppDecisions;
};

struct ruleHit {
  const model::PermissionRule* allow = nullptr;
  const model::PermissionRule* deny = nullptr;
};

class Result {
 public:
  Set Allowed;
  std::map<std::string, Source> Sources;
  model::PermRuleSettings Settings;
  std::vector<int64_t> Rules;
  std::optional<GroupRef> ViaGroup;

  bool Can(std::string_view key) const { return Allowed.Has(key); }
  Source Why(std::string_view key) const;
  bool CanAt(int64_t storage_id, std::string_view path, std::string_view key) const;
  Source WhyAt(int64_t storage_id, std::string_view path, std::string_view key) const;
  std::vector<int64_t> ConditionalRules() const;
  Set AllowedInFolders() const;
  Set VariesByFolder() const;
  // An app plug-in permission, with and without the account's own
  // exceptions.
  std::pair<bool, Source> AppAllowed(std::string_view key, std::string_view app_default) const;
  std::pair<bool, Source> AppInherited(std::string_view key, std::string_view app_default) const;

  const std::string& role() const { return role_; }
  uint64_t gen() const { return gen_; }
  bool admin() const { return admin_; }

 private:
  friend Result Resolve(const Input& in);
  friend class Loader;
  std::pair<bool, Source> decideAt(int64_t storage_id, std::string_view path, std::string_view key) const;
  std::pair<bool, Source> appDecide(std::string_view key, std::string_view app_default, bool exceptions) const;
  // Keys allowed in some folder (allow) or differing by folder (!allow).
  Set folderKeys(bool allow) const;

  std::string role_;
  uint64_t gen_ = 0;
  bool admin_ = false;
  Set base_;
  Source baseSrc_;
  std::map<std::string, std::string> overrides_;
  std::map<std::string, ruleHit> hits_;
  // Owned copies so results outlive their inputs.
  std::vector<model::PermissionRule> conditional_;
  std::optional<model::PermissionRule> customRole_;
  std::map<std::string, std::string> builtinApps_;
};

Result Resolve(const Input& in);

// Absent result helpers: a null pointer refuses.
bool CanAt(const Result* r, int64_t storage_id, std::string_view path, std::string_view key);
std::pair<bool, Source> AppAllowed(const Result* r, std::string_view key, std::string_view app_default);
std::pair<bool, Source> AppInherited(const Result* r, std::string_view key, std::string_view app_default);

Source ruleSource(const model::PermissionRule& r, const char* kind);

void mergeSettings(model::PermRuleSettings& into, const model::PermRuleSettings& from);

bool inScope(const std::optional<int64_t>& item_tenant, const std::optional<int64_t>& account_tenant);
bool GroupInScope(const model::Group& g, const std::optional<int64_t>& account_tenant);
bool GroupBefore(const model::Group& a, const model::Group& b);

struct EffectiveRoleResult {
  int64_t RoleID = 0;
  std::optional<model::Group> Group;
};
EffectiveRoleResult EffectiveRole(int64_t own_role_id, const std::vector<model::Group>& groups,
                                  const std::vector<model::PermissionRule>& rules,
                                  const std::optional<int64_t>& account_tenant);
std::string LevelUnderGroups(const std::string& own_role, const model::PermissionRule* group_role,
                             const std::string& group_level);
const model::PermissionRule* StartingRole(const std::vector<model::PermissionRule>& rules,
                                          const std::optional<int64_t>& account_tenant,
                                          const std::vector<std::string>& sso_groups);

}  // namespace tavmo::perm
