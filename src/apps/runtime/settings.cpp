// The settings an app's manifest declares: what administrators read and
// store, the sealing of secret values, and what apps read.
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "apps/runtime/registry.h"
#include "catalogue/db/store.h"
#include "kit/pluginwire/codec.h"

namespace tavmo::runtime {

namespace {

constexpr std::string_view kShownSecret = "***";

base::Error notFound() { return InstallError::Of("not_found", "no such plugin").Err(); }

}  // namespace

base::Error SettingError::Err() const { return base::Error(Text()).WithPayload(*this); }
const SettingError* AsSettingError(const base::Error& err) { return base::As<SettingError>(err); }

nlohmann::ordered_json ToJSON(const SettingsView& v) {
  nlohmann::ordered_json j;
  j["values"] = nlohmann::ordered_json::object();
  for (const auto& [k, val] : v.Values) j["values"][k] = val;
  j["fields"] = nlohmann::ordered_json::array();
  for (const pluginwire::Field& f : v.Fields) j["fields"].push_back(pluginwire::ToJSON(f));
  return j;
}

std::optional<std::string> DefaultText(const nlohmann::json& v) {
  if (v.is_null()) return std::nullopt;
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_number_integer()) return appsurface::ShortestGeneral(v.get<double>());
  if (v.is_number_float()) return appsurface::ShortestGeneral(v.get<double>());
  if (v.is_array()) {
    std::string out = "[";
    bool first = true;
    for (const auto& e : v) {
      if (!first) out += ' ';
      first = false;
      auto t = DefaultText(e);
      out += t ? *t : "<nil>";
    }
    return out + "]";
  }
  return v.dump();
}

base::Result<SettingsView> Registry::Settings(const base::Context& ctx, int64_t id) const {
  auto found = ByID(id);
  if (!found) return base::Fail(notFound());
  const Installed& app = **found;
  auto stored = opts_.Store->GetAppPluginSettings(ctx, app.Row.ID);
  if (!stored) return base::Fail(stored.error());
  SettingsView out;
  out.Fields = app.Manifest.Settings;
  for (const pluginwire::Field& f : app.Manifest.Settings) {
    auto it = stored->find(f.Key);
    if (it == stored->end()) continue;
    out.Values[f.Key] = f.Secret && !it->second.empty() ? std::string(kShownSecret) : it->second;
  }
  return out;
}

base::Status Registry::PutSettings(const base::Context& ctx, int64_t id,
                                   const std::map<std::string, std::string>& values) {
  auto found = ByID(id);
  if (!found) return base::Fail(notFound());
  if (opts_.Demo) {
    return base::Fail(InstallError::Of("demo_refused", "app plugins cannot be changed on the demo instance").Err());
  }
  const Installed& app = **found;
  {
    std::lock_guard lock(settingsMu_);
    settingsCache_.erase(app.Row.Name);
  }
  auto stored = opts_.Store->GetAppPluginSettings(ctx, app.Row.ID);
  if (!stored) return base::Fail(stored.error());
  std::map<std::string, std::string> next;
  for (const pluginwire::Field& f : app.Manifest.Settings) {
    auto old = stored->find(f.Key);
    auto given = values.find(f.Key);
    if (given == values.end()) {
      if (old != stored->end()) next[f.Key] = old->second;
      continue;
    }
    const std::string& v = given->second;
    bool keep = f.Secret && v == kShownSecret;
    if (!keep) {
      if (auto problem = appsurface::CheckSetting(v, f)) return base::Fail(SettingError{*problem}.Err());
    }
    if (!f.Secret) {
      next[f.Key] = v;
    } else if (keep) {
      if (old != stored->end()) next[f.Key] = old->second;
    } else if (!v.empty()) {
      if (!box_.Enabled()) {
        return base::Fail(
            InstallError::Of("manifest_invalid", "secret settings need TAVMO_SECRET_KEY to be stored").Err());
      }
      auto sealed = box_.Seal(v);
      if (!sealed) return base::Fail(sealed.error());
      next[f.Key] = std::move(*sealed);
    }
  }
  return opts_.Store->PutAppPluginSettings(ctx, app.Row.ID, next);
}

base::Result<std::map<std::string, std::string>> Registry::OpenSettings(const base::Context& ctx,
                                                                        const Installed& app) const {
  auto stored = opts_.Store->GetAppPluginSettings(ctx, app.Row.ID);
  if (!stored) return base::Fail(stored.error());
  std::map<std::string, std::string> out;
  for (auto& [k, v] : *stored) {
    if (!secretbox::IsSealed(v)) {
      out[k] = std::move(v);
      continue;
    }
    // A value that does not open (the secret key changed, or none is set)
    // counts as never set.
    if (auto plain = box_.Open(v)) out[k] = std::string(plain->view());
  }
  for (const pluginwire::Field& f : app.Manifest.Settings) {
    if (out.contains(f.Key)) continue;
    if (auto d = DefaultText(*f.Default)) out[f.Key] = std::move(*d);
  }
  return out;
}

std::optional<std::map<std::string, std::string>> Registry::PublicSettingsOf(const base::Context& ctx,
                                                                            const Installed& app) const {
  auto all = OpenSettings(ctx, app);
  if (!all) {
    log_.Warn("app-plugins: settings unreadable", {{"plugin", app.Row.Name}, {"err", all.error()}});
    return std::nullopt;
  }
  for (const pluginwire::Field& f : app.Manifest.Settings) {
    if (f.Secret) all->erase(f.Key);
  }
  return std::move(*all);
}

std::map<std::string, std::string> Registry::PublicSettings(const base::Context& ctx, const Installed& app) const {
  auto vals = PublicSettingsOf(ctx, app);
  return vals ? std::move(*vals) : std::map<std::string, std::string>{};
}

std::map<std::string, std::string> Registry::RouteSettings(const base::Context& ctx, const InstalledPtr& app) const {
  base::Time now = base::Now();
  {
    std::lock_guard lock(settingsMu_);
    auto it = settingsCache_.find(app->Row.Name);
    if (it != settingsCache_.end() && it->second.app.lock() == app && now - it->second.at < kSettingsCacheFor &&
        now >= it->second.at)
      return it->second.vals;
  }
  std::map<std::string, std::string> vals = PublicSettings(ctx, *app);
  std::lock_guard lock(settingsMu_);
  settingsCache_[app->Row.Name] = cachedSettings{app, vals, now};
  return vals;
}

}  // namespace tavmo::runtime
