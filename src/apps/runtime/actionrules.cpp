// Administrators' overrides of an app's actions as the registry keeps them
// (overrides.h has the rules of the deltas).
#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "apps/runtime/registry.h"
#include "base/strings.h"
#include "catalogue/db/store.h"
#include "content/appmanifest/applies.h"
#include "content/enginebin/enginebin.h"
#include "kit/pluginwire/codec.h"

namespace tavmo::runtime {

namespace {

base::Error noSuchPlugin() { return InstallError::Of("not_found", "no such plugin").Err(); }

std::map<std::string, model::AppPluginOverride> byAction(std::vector<model::AppPluginOverride> rows) {
  std::map<std::string, model::AppPluginOverride> out;
  for (auto& r : rows) out.emplace(r.ActionID, std::move(r));
  return out;
}

}  // namespace

base::Result<std::vector<OverrideRow>> Registry::Overrides(const base::Context& ctx, int64_t id) const {
  auto found = ByID(id);
  if (!found) return base::Fail(noSuchPlugin());
  const Installed& app = **found;
  auto rows = opts_.Store->ListAppPluginOverrides(ctx, app.Row.ID);
  if (!rows) return base::Fail(rows.error());
  auto stored = byAction(std::move(*rows));
  std::vector<OverrideRow> out;
  for (const pluginwire::Action& a : app.Manifest.Actions) {
    if (a.Hidden) continue;
    OverrideRow r;
    r.ID = a.ID;
    if (auto it = stored.find(a.ID); it != stored.end()) {
      r.Enabled = it->second.Enabled;
      r.AdminOnly = it->second.AdminOnly;
      if (auto delta = StoredDelta(it->second.AppliesJSON, a.Applies))
        r.Applies = EditorRule(a.Applies.EngineExt, &*delta, a.Applies);
    }
    out.push_back(std::move(r));
  }
  return out;
}

base::Status Registry::PutOverrides(const base::Context& ctx, int64_t id, const std::vector<OverrideRow>& rows) {
  auto found = ByID(id);
  if (!found) return base::Fail(noSuchPlugin());
  if (opts_.Demo) {
    return base::Fail(InstallError::Of("demo_refused", "app plugins cannot be changed on the demo instance").Err());
  }
  const Installed& app = **found;
  std::vector<model::AppPluginOverride> out;
  for (const OverrideRow& r : rows) {
    const pluginwire::Action* a = app.Manifest.Action(r.ID);
    if (a == nullptr || a->Hidden) continue;
    model::AppPluginOverride o;
    o.PluginID = app.Row.ID;
    o.ActionID = r.ID;
    o.Enabled = r.Enabled;
    o.AdminOnly = r.AdminOnly;
    if (r.Applies) {
      pluginwire::Applies edited = *r.Applies;
      if (auto st = appmanifest::ValidateApplies(edited); !st) {
        return base::Fail(InstallError::Of("manifest_invalid", "action " + r.ID + ": " + st.error().message()).Err());
      }
      if (auto delta = DeltaFrom(a->Applies.EngineExt, a->Applies, edited)) o.AppliesJSON = EncodeDelta(*delta);
    }
    out.push_back(std::move(o));
  }
  return opts_.Store->PutAppPluginOverrides(ctx, app.Row.ID, out);
}

UsableEngines Registry::EnginesFor(const base::Context& ctx, const Installed& app) const {
  UsableEngines out;
  for (const auto& [name, available] : Engines(ctx)) {
    bool usable = available && app.Grants.HasEngine(name);
    out[name] = out[name] || usable;
    for (const std::string& alias : enginebin::AliasesOf(name)) out[alias] = out[alias] || usable;
  }
  return out;
}

base::Result<std::vector<EffectiveAction>> Registry::EffectiveActions(const base::Context& ctx,
                                                                      const Installed& app) const {
  auto rows = opts_.Store->ListAppPluginOverrides(ctx, app.Row.ID);
  if (!rows) return base::Fail(base::Wrap(rows.error(), "app-plugins: overrides of " + app.Row.Name));
  auto stored = byAction(std::move(*rows));
  // Whether the office back end is ready is asked only of apps whose
  // rules name an engine.
  bool engines = std::any_of(app.Manifest.Actions.begin(), app.Manifest.Actions.end(),
                             [](const pluginwire::Action& a) { return !a.Applies.EngineExt.empty(); });
  UsableEngines usable = engines ? EnginesFor(ctx, app) : UsableEngines{};
  EngineGrant granted = [&app](std::string_view engine) { return app.Grants.HasEngine(engine); };
  std::vector<EffectiveAction> out;
  for (const pluginwire::Action& a : app.Manifest.Actions) {
    EffectiveAction e;
    e.Action = a;
    e.Applies = a.Applies;
    std::optional<AppliesDelta> delta;
    // A hidden action is the app's own business: its stored row is ignored.
    if (auto it = stored.find(a.ID); it != stored.end() && !a.Hidden) {
      e.Enabled = it->second.Enabled;
      e.AdminOnly = it->second.AdminOnly;
      delta = StoredDelta(it->second.AppliesJSON, a.Applies);
      if (delta) {
        auto [rule, matches] = Resolve(*delta, a.Applies.EngineExt, usable, a.Applies);
        e.Applies = std::move(rule);
        if (!matches) e.Enabled = false;
      }
    }
    e.Applies = appmanifest::WithEngineExt(usable, e.Applies);
    e.Gated = GatedRules(delta ? &*delta : nullptr, usable, granted, a.Applies, e.Applies);
    out.push_back(std::move(e));
  }
  return out;
}

void Registry::UpgradeLegacyOverrides(const base::Context& ctx, const Installed& app) {
  auto rows = opts_.Store->ListAppPluginOverrides(ctx, app.Row.ID);
  if (!rows || rows->empty()) return;
  int64_t converted = 0;
  for (model::AppPluginOverride& r : *rows) {
    if (base::TrimSpace(r.AppliesJSON).empty() || IsDeltaJSON(r.AppliesJSON)) continue;
    const pluginwire::Action* a = app.Manifest.Action(r.ActionID);
    if (a == nullptr) continue;
    auto old = pluginwire::Decode<pluginwire::Applies>(r.AppliesJSON, pluginwire::Mode::kLenient);
    if (!old) continue;
    auto delta = LegacyDelta(a->Applies.EngineExt, a->Applies, *old);
    r.AppliesJSON = delta ? EncodeDelta(*delta) : "";
    ++converted;
  }
  if (converted == 0) return;
  if (auto st = opts_.Store->PutAppPluginOverrides(ctx, app.Row.ID, *rows); !st) {
    log_.Warn("app-plugins: overrides not converted", {{"plugin", app.Row.Name}, {"err", st.error()}});
    return;
  }
  log_.Info("app-plugins: overrides stored as changes against the manifest",
            {{"plugin", app.Row.Name}, {"rows", converted}});
}

}  // namespace tavmo::runtime
