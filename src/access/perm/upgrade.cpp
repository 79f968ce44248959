#include "access/perm/upgrade.h"

#include <algorithm>

#include "base/strings.h"
#include "access/perm/loader.h"
#include "catalogue/db/store.h"

namespace tavmo::perm {
namespace {

bool listHolds(const std::vector<std::string>& list, std::string_view key) {
  return std::find(list.begin(), list.end(), key) != list.end();
}

struct upgradePlan {
  std::vector<inheritance> inherit;
  std::vector<std::string> grants;
};

base::Status upgradeBuiltinRoles(const base::Context& ctx, db::Store& store, const upgradePlan& plan,
                                 UpgradeReport& rep) {
  for (const auto& b : builtinRoles()) {
    auto stored = TRY(storedList(ctx, store, b.Setting));
    if (!stored) continue;  // the built-in default follows the catalogue
    bool inh = inheritInto(*stored, plan.inherit, b.Holdable);
    bool granted = grantInto(*stored, plan.grants, b.Holdable);
    if (!inh && !granted) continue;
    if (auto st = store.UpsertSetting(ctx, b.Setting, encodeKeyList(*stored)); !st)
      return base::Fail(base::Wrap(st.error(), b.Setting));
    rep.DefaultsChanged = true;
  }
  return base::Ok();
}

base::Status upgradeCustomRoles(const base::Context& ctx, db::Store& store, const upgradePlan& plan,
                                UpgradeReport& rep) {
  auto rules = store.ListPermissionRules(ctx);
  if (!rules) return base::Fail(base::Wrap(rules.error(), "roles"));
  for (auto& r : *rules) {
    std::vector<std::string> list = r.Permissions.value_or(std::vector<std::string>{});
    bool changed = inheritInto(list, plan.inherit, roleHoldable());
    changed |= grantInto(list, plan.grants, roleHoldable());
    if (changed) r.Permissions = std::move(list);
    if (!r.Conditions.Empty() && r.Effects) changed |= inheritAllows(*r.Effects, plan.inherit, Conditionable);
    if (!changed) continue;
    if (auto st = store.UpdatePermissionRule(ctx, r); !st)
      return base::Fail(base::Wrapf(st.error(), "role {}", r.ID));
    ++rep.RolesChanged;
  }
  return base::Ok();
}

base::Status upgradeExceptions(const base::Context& ctx, db::Store& store, const upgradePlan& plan,
                               UpgradeReport& rep) {
  auto all = store.ListUserPermissionOverrides(ctx);
  if (!all) return base::Fail(base::Wrap(all.error(), "exceptions"));
  Set holdable = roleHoldable();
  for (auto& [user, m] : *all) {
    if (!inheritAllows(m, plan.inherit, [&](std::string_view k) { return holdable.Has(k); })) continue;
    if (auto st = store.SetUserPermissionOverrides(ctx, user, m, std::nullopt); !st)
      return base::Fail(base::Wrapf(st.error(), "exceptions of user {}", user));
    ++rep.ExceptionsChanged;
  }
  return base::Ok();
}

}  // namespace

bool inheritInto(std::vector<std::string>& list, const std::vector<inheritance>& inh, Set holdable) {
  std::vector<std::string> out = list;
  bool changed = false;
  for (const auto& i : inh) {
    if (listHolds(out, i.From) && !listHolds(out, i.Key) && holdable.Has(i.Key)) {
      out.push_back(i.Key);
      changed = true;
    }
  }
  if (changed) list = std::move(out);
  return changed;
}

bool grantInto(std::vector<std::string>& list, const std::vector<std::string>& grants, Set holdable) {
  bool changed = false;
  for (const auto& g : grants) {
    if (!listHolds(list, g) && holdable.Has(g)) {
      list.push_back(g);
      changed = true;
    }
  }
  return changed;
}

bool inheritAllows(Effects& m, const std::vector<inheritance>& inh, const std::function<bool(std::string_view)>& ok) {
  bool changed = false;
  for (const auto& i : inh) {
    auto from = m.find(i.From);
    if (from == m.end() || from->second != "allow" || m.count(i.Key) || !ok(i.Key)) continue;
    m.emplace(i.Key, "allow");
    changed = true;
  }
  return changed;
}

base::Result<knownKeys> knownCatalogue(const base::Context& ctx, db::SettingsStore& store) {
  auto v = readSetting(ctx, store, kCatalogueSetting);
  if (!v) return base::Fail(base::Wrap(v.error(), kCatalogueSetting));
  if (v->empty()) return knownKeys{baselineCatalogue(), false};
  auto keys = decodeKeyList(*v);
  if (!keys) return base::Fail(base::Wrap(keys.error(), kCatalogueSetting));
  return knownKeys{std::move(*keys), true};
}

base::Status recordCatalogue(const base::Context& ctx, db::SettingsStore& store, const std::vector<std::string>& known) {
  std::vector<std::string> out;
  for (const auto& d : catalogueRows()) out.push_back(d.Key);
  std::vector<std::string> beyond;
  for (const auto& k : known)
    if (!Known(k) && !listHolds(beyond, k)) beyond.push_back(k);
  std::sort(beyond.begin(), beyond.end());
  out.insert(out.end(), beyond.begin(), beyond.end());
  return store.UpsertSetting(ctx, kCatalogueSetting, encodeKeyList(out));
}

base::Result<UpgradeReport> upgradeCatalogue(const base::Context& ctx, db::Store& store,
                                             const std::vector<inheritance>& carved, Set grants) {
  UpgradeReport rep;
  auto st = store.WithTx(ctx, [&](const base::Context& tx) -> base::Status {
    rep = UpgradeReport{};
    knownKeys known = TRY(knownCatalogue(tx, store));
    upgradePlan plan;
    for (const auto& d : catalogueRows()) {
      if (listHolds(known.Keys, d.Key)) continue;
      rep.Added.push_back(d.Key);
      auto c = std::find_if(carved.begin(), carved.end(), [&](const inheritance& i) { return i.Key == d.Key; });
      if (c != carved.end()) plan.inherit.push_back(*c);
      else if (grants.Has(d.Key)) plan.grants.push_back(d.Key);
    }
    if (known.Recorded && rep.Added.empty()) return base::Ok();
    if (!plan.inherit.empty() || !plan.grants.empty()) {
      TRY(upgradeBuiltinRoles(tx, store, plan, rep));
      TRY(upgradeCustomRoles(tx, store, plan, rep));
    }
    if (!plan.inherit.empty()) TRY(upgradeExceptions(tx, store, plan, rep));
    return recordCatalogue(tx, store, known.Keys);
  });
  if (!st) return base::Fail(base::Wrap(st.error(), "perm: catalogue upgrade"));
  if (rep.Changed()) Invalidate();
  return rep;
}

base::Result<UpgradeReport> UpgradeCatalogue(const base::Context& ctx, db::Store& store) {
  return upgradeCatalogue(ctx, store, carvedOut(), grantOnUpgrade());
}

void UpgradeAtStart(const base::Context& ctx, db::Store& store, const base::Logger& log) {
  auto rep = UpgradeCatalogue(ctx, store);
  if (!rep) {
    log.Error(
        "perm: catalogue upgrade failed; roles and exceptions saved before this version lack the permissions it "
        "added until a start succeeds",
        {{"err", rep.error()}});
    return;
  }
  if (!rep->Changed()) return;
  log.Info("perm: saved roles and exceptions given the permissions this version added",
           {{"added", "[" + base::Join(rep->Added, " ") + "]"},
            {"custom_roles", int64_t{rep->RolesChanged}},
            {"builtin_roles", rep->DefaultsChanged},
            {"exceptions", int64_t{rep->ExceptionsChanged}}});
}

}  // namespace tavmo::perm
