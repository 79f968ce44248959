#include "access/perm/gaps.h"

#include <algorithm>

#include "access/perm/catalogue.h"
#include "access/perm/conditions.h"
#include "access/perm/loader.h"
#include "access/perm/rolelists.h"
#include "catalogue/db/store.h"
#include "lib/json/json.h"

namespace tavmo::perm {
namespace {

bool holds(const std::vector<std::string>& list, std::string_view key) {
  return std::find(list.begin(), list.end(), key) != list.end();
}

std::vector<Gap> builtinGaps(const std::optional<std::vector<std::string>>& stored, const builtinRole& role) {
  std::vector<Gap> out;
  if (!stored) return out;
  for (const auto& c : carvedOut()) {
    if (!role.Holdable.Has(c.Key) || !holds(*stored, c.From) || holds(*stored, c.Key)) continue;
    Gap g;
    g.ID = builtinGapID(role.Role, c.Key);
    g.Key = c.Key;
    g.From = c.From;
    g.Role = role.Role;
    out.push_back(std::move(g));
  }
  return out;
}

const builtinRole* findBuiltin(std::string_view role) {
  for (const auto& b : builtinRoles())
    if (b.Role == role) return &b;
  return nullptr;
}

bool inGaps(const std::vector<Gap>& gaps, const std::string& id) {
  return std::any_of(gaps.begin(), gaps.end(), [&](const Gap& g) { return g.ID == id; });
}

}  // namespace

json::Json GapJSON(const Gap& g) {
  json::Json j = {{"id", g.ID}, {"key", g.Key}, {"from", g.From}};
  if (!g.Role.empty()) j["role"] = g.Role;
  if (g.RuleID != 0) j["rule_id"] = g.RuleID;
  if (!g.RuleName.empty()) j["rule_name"] = g.RuleName;
  return j;
}

std::string builtinGapID(std::string_view role, std::string_view key) {
  return "builtin:" + std::string(role) + ":" + std::string(key);
}
std::string ruleGapID(int64_t id, std::string_view key) { return "role:" + std::to_string(id) + ":" + std::string(key); }

base::Result<std::vector<Gap>> BuiltinRoleGaps(const base::Context& ctx, db::SettingsStore& store, std::string_view role) {
  const builtinRole* b = findBuiltin(role);
  if (b == nullptr) return std::vector<Gap>();
  auto stored = TRY(storedList(ctx, store, b->Setting));
  return builtinGaps(stored, *b);
}

std::vector<Gap> RuleGaps(const model::PermissionRule* rule) {
  std::vector<Gap> out;
  if (rule == nullptr || rule->Conditions.Empty()) return out;
  static const Effects kNone;
  const Effects& eff = rule->Effects ? *rule->Effects : kNone;
  const std::vector<std::string> noList;
  const auto& list = rule->Permissions ? *rule->Permissions : noList;
  for (const auto& c : carvedOut()) {
    auto from = eff.find(c.From);
    if (!Conditionable(c.Key) || from == eff.end() || from->second != "allow" || holds(list, c.Key) ||
        eff.count(c.Key))
      continue;
    Gap g;
    g.ID = ruleGapID(rule->ID, c.Key);
    g.Key = c.Key;
    g.From = c.From;
    g.RuleID = rule->ID;
    g.RuleName = rule->Name;
    g.ProviderID = rule->ProviderID;
    out.push_back(std::move(g));
  }
  return out;
}

base::Result<std::vector<Gap>> AllGaps(const base::Context& ctx, db::Store& store) {
  std::vector<Gap> out;
  for (const auto& b : builtinRoles()) {
    auto g = TRY(BuiltinRoleGaps(ctx, store, b.Role));
    out.insert(out.end(), g.begin(), g.end());
  }
  auto rules = store.ListPermissionRules(ctx);
  if (!rules) return base::Fail(base::Wrap(rules.error(), "roles"));
  std::stable_sort(rules->begin(), rules->end(),
                   [](const model::PermissionRule& a, const model::PermissionRule& b) { return a.ID < b.ID; });
  for (const auto& r : *rules) {
    auto g = RuleGaps(&r);
    out.insert(out.end(), g.begin(), g.end());
  }
  return out;
}

base::Result<std::vector<Gap>> OpenGaps(const base::Context& ctx, db::Store& store) {
  auto all = TRY(AllGaps(ctx, store));
  auto dismissed = TRY(readGapIDs(ctx, store, kGapsDismissed));
  std::vector<Gap> out;
  for (auto& g : all)
    if (!dismissed.count(g.ID)) out.push_back(std::move(g));
  return out;
}

base::Result<std::optional<Gap>> FindGap(const base::Context& ctx, db::Store& store, std::string_view id) {
  auto all = TRY(AllGaps(ctx, store));
  for (auto& g : all)
    if (g.ID == id) return std::optional<Gap>(std::move(g));
  return std::optional<Gap>();
}

base::Status DismissGap(const base::Context& ctx, db::Store& store, std::string_view id) {
  return updateGapIDs(ctx, store, kGapsDismissed, [&](GapIDs& ids) { return ids.emplace(id).second; });
}

base::Status NoteGapsSaved(const base::Context& ctx, db::Store& store, const std::vector<Gap>& before,
                           const std::vector<Gap>& after, const std::vector<std::string>& removed) {
  std::vector<std::string> add, drop;
  for (const auto& g : after)
    if (!inGaps(before, g.ID) && holds(removed, g.Key)) add.push_back(g.ID);
  for (const auto& g : before)
    if (!inGaps(after, g.ID)) drop.push_back(g.ID);
  if (add.empty() && drop.empty()) return base::Ok();
  return updateGapIDs(ctx, store, kGapsDismissed, [&](GapIDs& ids) {
    bool changed = false;
    for (const auto& id : add) changed |= ids.insert(id).second;
    for (const auto& id : drop) changed |= ids.erase(id) > 0;
    return changed;
  });
}

base::Result<RestoredList> RestoreBuiltinGap(const base::Context& ctx, db::Store& store, const Gap& gap) {
  std::string key = TRY(builtinSetting(gap.Role));
  RestoredList out;
  bool wrote = false;
  TRY(store.WithTx(ctx, [&](const base::Context& tx) -> base::Status {
    auto stored = TRY(storedList(tx, store, key));
    if (!stored) return base::Ok();
    out.Before = *stored;
    out.After = *stored;
    if (holds(*stored, gap.Key) || !holds(*stored, gap.From)) return base::Ok();
    out.After.push_back(gap.Key);
    wrote = true;
    return store.UpsertSetting(tx, key, encodeKeyList(out.After));
  }));
  if (wrote) Invalidate();
  return out;
}

base::Result<Announcement> AnnounceGaps(const base::Context& ctx, db::Store& store) {
  Announcement out;
  TRY(store.WithTx(ctx, [&](const base::Context& tx) -> base::Status {
    out = Announcement{};
    auto all = TRY(AllGaps(tx, store));
    auto dismissed = TRY(readGapIDs(tx, store, kGapsDismissed));
    GapIDs current;
    for (const auto& g : all) current.insert(g.ID);
    GapIDs pruned;
    for (const auto& id : dismissed)
      if (current.count(id)) pruned.insert(id);
    if (pruned.size() != dismissed.size()) {
      TRY(writeGapIDs(tx, store, kGapsDismissed, pruned));
      dismissed = std::move(pruned);
    }
    auto announced = TRY(readGapIDs(tx, store, kGapsNotified));
    GapIDs open;
    for (const auto& g : all) {
      if (dismissed.count(g.ID)) continue;
      open.insert(g.ID);
      out.Open.push_back(g);
      if (!announced.count(g.ID)) out.New.push_back(g);
    }
    if (announced != open) TRY(writeGapIDs(tx, store, kGapsNotified, open));
    return base::Ok();
  }));
  return out;
}

base::Result<GapIDs> readGapIDs(const base::Context& ctx, db::SettingsStore& store, std::string_view key) {
  auto list = TRY(storedList(ctx, store, key));
  GapIDs out;
  if (list) out.insert(list->begin(), list->end());
  return out;
}

base::Status writeGapIDs(const base::Context& ctx, db::SettingsStore& store, std::string_view key, const GapIDs& ids) {
  return store.UpsertSetting(ctx, key, encodeKeyList(std::vector<std::string>(ids.begin(), ids.end())));
}

base::Status updateGapIDs(const base::Context& ctx, db::Store& store, std::string_view key,
                          const std::function<bool(GapIDs&)>& change) {
  return store.WithTx(ctx, [&](const base::Context& tx) -> base::Status {
    auto ids = TRY(readGapIDs(tx, store, key));
    if (!change(ids)) return base::Ok();
    return writeGapIDs(tx, store, key, ids);
  });
}

}  // namespace tavmo::perm
