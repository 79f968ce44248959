// Permission gaps: roles saved before a permission was carved out of an
// older one that allow the older permission and lack the new one.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "catalogue/db/areas/settings.h"
#include "catalogue/db/store_fwd.h"
#include "catalogue/model/accounts.h"

namespace tavmo::perm {

struct Gap {
  std::string ID;
  std::string Key;   // the missing permission
  std::string From;  // the permission it was carved from
  std::string Role;  // built-in role, or ""
  int64_t RuleID = 0;
  std::string RuleName;
  std::optional<int64_t> ProviderID;  // never serialised
  bool Builtin() const { return !Role.empty(); }
  bool operator==(const Gap&) const = default;
};
nlohmann::json GapJSON(const Gap& g);

inline constexpr std::string_view kGapsDismissed = "permissions.gaps_dismissed";
inline constexpr std::string_view kGapsNotified = "permissions.gaps_notified";

std::string builtinGapID(std::string_view role, std::string_view key);
std::string ruleGapID(int64_t rule_id, std::string_view key);

base::Result<std::vector<Gap>> BuiltinRoleGaps(const base::Context& ctx, db::SettingsStore& store, std::string_view role);
std::vector<Gap> RuleGaps(const model::PermissionRule* rule);
base::Result<std::vector<Gap>> AllGaps(const base::Context& ctx, db::Store& store);
base::Result<std::vector<Gap>> OpenGaps(const base::Context& ctx, db::Store& store);
base::Result<std::optional<Gap>> FindGap(const base::Context& ctx, db::Store& store, std::string_view id);
base::Status DismissGap(const base::Context& ctx, db::Store& store, std::string_view id);
base::Status NoteGapsSaved(const base::Context& ctx, db::Store& store, const std::vector<Gap>& before,
                           const std::vector<Gap>& after, const std::vector<std::string>& removed_keys);

struct RestoredList {
  std::vector<std::string> Before;
  std::vector<std::string> After;
};
base::Result<RestoredList> RestoreBuiltinGap(const base::Context& ctx, db::Store& store, const Gap& gap);

struct Announcement {
  std::vector<Gap> New;
  std::vector<Gap> Open;
};
base::Result<Announcement> AnnounceGaps(const base::Context& ctx, db::Store& store);

using GapIDs = std::set<std::string>;  // byte order
base::Result<GapIDs> readGapIDs(const base::Context& ctx, db::SettingsStore& store, std::string_view key);
base::Status writeGapIDs(const base::Context& ctx, db::SettingsStore& store, std::string_view key, const GapIDs& ids);
// Reads, changes and writes the set in one transaction; change returns
// whether it changed anything (nothing is written otherwise).
base::Status updateGapIDs(const base::Context& ctx, db::Store& store, std::string_view key,
                          const std::function<bool(GapIDs&)>& change);

}  // namespace tavmo::perm
