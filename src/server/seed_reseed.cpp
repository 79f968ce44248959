// The settings reseed: the configuration and environment overwrite the
// stored settings they name.
#include <algorithm>
#include <map>

#include "base/log.h"
#include "base/strings.h"
#include "catalogue/db/store.h"
#include "edge/instancesettings/instancesettings.h"
#include "server/external.h"
#include "server/seed.h"

namespace tavmo::server {
namespace {

constexpr std::string_view kTrustedProxiesKey = "login.trusted_proxies";

enum class reseedSource { instance, dbsetting, legacy, proxy };

std::map<std::string, reseedSource, std::less<>> reseedSources() {
  std::map<std::string, reseedSource, std::less<>> out;
  for (const auto& s : instancesettings::Table()) out.emplace(s.Key, reseedSource::instance);
  for (const auto* s : TypedSettingSeeds()) out.emplace(s->SettingKey(), reseedSource::dbsetting);
  for (const auto& k : LegacySettingKeys()) out.emplace(k, reseedSource::legacy);
  out.emplace(std::string(kTrustedProxiesKey), reseedSource::proxy);
  return out;
}

}  // namespace

const std::vector<std::string>& LegacySettingKeys() {
  static const std::vector<std::string> keys = {"branding.name", "trash.retention_days", "share.max_ttl_days",
                                                "smtp.host",     "smtp.port",            "smtp.username",
                                                "smtp.password", "smtp.from",            "smtp.tls"};
  return keys;
}

ReseedResult ReseedFromConfig(const base::Context& ctx, db::Store& store, const std::vector<std::string>& names,
                              bool all, bool external, const config::Config& cfg, const secretbox::Box& box,
                              const TrustedProxyReseed& proxies) {
  ReseedResult res;
  auto done = [&res]() -> ReseedResult& {
    std::sort(res.Keys.begin(), res.Keys.end());
    return res;
  };
  if (names.empty() && !all && !external) {
    res.Err = base::Fail(base::Errorf("name a setting, or give --all or --external"));
    return res;
  }
  const auto sources = reseedSources();
  std::map<reseedSource, std::vector<std::string>> bySource;
  std::vector<std::string> unknown;
  for (const auto& n : names) {
    auto it = sources.find(n);
    if (it == sources.end()) unknown.push_back(n);
    else bySource[it->second].push_back(n);
  }
  if (!unknown.empty()) {
    res.Err = base::Fail(base::Errorf("no such setting: {}", base::Join(unknown, ", ")));
    return res;
  }
  // A stage runs with all (over every key) or for the names of its source.
  auto covered = [&](reseedSource src) -> std::optional<std::vector<std::string>> {
    if (all) return std::vector<std::string>{};
    auto it = bySource.find(src);
    if (it == bySource.end()) return std::nullopt;
    return it->second;
  };
  dbsetting::StoreOf<db::SettingsStore> settings(store);

  if (auto keys = covered(reseedSource::instance)) {
    auto w = instancesettings::Reseed(ctx, &settings, cfg, *keys);
    res.Keys.insert(res.Keys.end(), w.Keys.begin(), w.Keys.end());
    if (!w.Err) {
      res.Err = w.Err;
      return done();
    }
  }
  if (auto keys = covered(reseedSource::dbsetting)) {
    auto w = dbsetting::Reseed(ctx, &settings, *keys, TypedSettingSeeds());
    res.Keys.insert(res.Keys.end(), w.begin(), w.end());
  }
  if (auto keys = covered(reseedSource::legacy)) {
    auto w = seedLegacySettings(ctx, store, *keys, true, cfg);
    res.Keys.insert(res.Keys.end(), w.begin(), w.end());
  }
  if (covered(reseedSource::proxy)) {
    if (!proxies) {
      if (!all) {
        res.Err = base::Fail(base::Errorf("settings reseed: {}: the login guard is not in this build",
                                          kTrustedProxiesKey));
        return done();
      }
      base::DefaultLogger().Warn("settings reseed: skipped: the login guard is not in this build",
                                 {{"key", kTrustedProxiesKey}});
    } else {
      auto changed = proxies(ctx, &settings, cfg.TrustedProxies);
      if (!changed) {
        res.Err = base::Fail(changed.error());
        return done();
      }
      if (*changed) res.Keys.emplace_back(kTrustedProxiesKey);
    }
  }
  if (all || external) {
    for (const auto& n : applyExternalFromConfig(ctx, store, true, cfg, box)) res.Keys.push_back("external:" + n);
  }
  return done();
}

}  // namespace tavmo::server
