#include "server/seed.h"

#include "backends/storage/sealed.h"

#include <nlohmann/json.hpp>

#include <functional>

#include "base/log.h"
#include "base/strings.h"
#include "catalogue/db/not_found.h"
#include "catalogue/model/apps.h"
#include "catalogue/model/files.h"
#include "backends/storage/registry.h"
#include "catalogue/db/store.h"

namespace tavmo::server {
namespace {

base::Logger seedLog() { return base::DefaultLogger(); }

struct legacySeed {
  std::string key, val;
};

std::vector<legacySeed> legacySeeds(const config::Config& cfg) {
  const config::SeedConfig& s = cfg.Seed;
  std::vector<legacySeed> out = {
      {"branding.name", s.SiteName},
      {"trash.retention_days", s.TrashDays},
      {"share.max_ttl_days", shareMaxTTLDaysSeed(s.ShareMaxTTLDays)},
  };
  if (s.SMTP.Configured()) {
    out.push_back({"smtp.host", s.SMTP.Host});
    out.push_back({"smtp.port", s.SMTP.Port});
    out.push_back({"smtp.username", s.SMTP.Username});
    out.push_back({"smtp.password", s.SMTP.Password});
    out.push_back({"smtp.from", s.SMTP.From});
    out.push_back({"smtp.tls", s.SMTP.TLS});
  }
  return out;
}

std::string trimmedSetting(const base::Context& ctx, db::Store& store, std::string_view key, bool* failed = nullptr) {
  auto v = store.GetSetting(ctx, key);
  if (!v) {
    if (failed) *failed = !db::IsNotFound(v.error());
    return "";
  }
  return std::string(base::TrimSpace(*v));
}

// One row whose driver configuration the certificate move may rewrite.
struct tlsConnection {
  std::string kind, name, driver;
  std::string* config;
  std::function<base::Status()> save;
};

base::Result<int> seedTLSRows(base::Result<std::vector<tlsConnection>> conns) {
  if (!conns) return base::Fail(conns.error());
  int changed = 0;
  for (auto& c : *conns) {
    auto rw = TRY(withSkipTLSVerify(c.driver, *c.config));
    if (!rw.Changed) continue;
    *c.config = rw.JSON;
    TRY(c.save());
    seedLog().Info("storage: certificate check switched off on this connection, as TAVMO_STORAGE_TLS_SKIP_VERIFY said",
               {{"kind", c.kind}, {"name", c.name}, {"driver", c.driver}});
    ++changed;
  }
  return changed;
}

}  // namespace

std::string shareMaxTTLDaysSeed(std::string_view text) {
  if (text.empty()) return "";
  auto d = config::ParseDurationDays(text);
  if (d && d->count() >= 0) {
    using namespace std::chrono;
    const auto day = duration_cast<nanoseconds>(hours(24)).count();
    const auto ns = duration_cast<nanoseconds>(*d).count();
    return std::to_string(ns / day + (ns % day != 0 ? 1 : 0));
  }
  seedLog().Warn("seed setting",
             {{"key", "share.max_ttl_days"}, {"err", "unparsable TAVMO_SHARE_MAX_TTL, ignored"}, {"value", text}});
  return "";
}

std::vector<std::string> seedLegacySettings(const base::Context& ctx, db::Store& store,
                                            const std::vector<std::string>& keys, bool force,
                                            const config::Config& cfg) {
  std::vector<std::string> written;
  for (const auto& e : legacySeeds(cfg)) {
    if (e.val.empty()) continue;
    if (!keys.empty() && std::find(keys.begin(), keys.end(), e.key) == keys.end()) continue;
    auto stored = store.GetSetting(ctx, e.key);
    if (stored && !stored->empty() && !force) continue;
    if (auto st = store.UpsertSetting(ctx, e.key, e.val); !st) {
      seedLog().Warn("seed setting", {{"key", e.key}, {"err", st.error()}});
      continue;
    }
    written.push_back(e.key);
  }
  return written;
}

void upgradeSiteName(const base::Context& ctx, db::Store& store) {
  constexpr std::string_view kOld = "site_name";
  auto site = store.GetSetting(ctx, kOld);
  bool exists = bool(site);
  if (!site && !db::IsNotFound(site.error())) return;
  std::string name = site ? std::string(base::TrimSpace(*site)) : "";
  if (!name.empty()) {
    bool failed = false;
    std::string display = trimmedSetting(ctx, store, "branding.name", &failed);
    if (!display.empty() && display != name) {
      seedLog().Info("site name dropped: the Display name is already set", {{"site_name", name}, {"display_name", display}});
    } else if (display.empty()) {
      if (auto st = store.UpsertSetting(ctx, "branding.name", name); !st) {
        seedLog().Warn("site name upgrade", {{"err", st.error()}});
        return;
      }
      seedLog().Info("site name carried over to the Display name", {{"value", name}});
    }
  }
  auto all = store.ListSettings(ctx);
  if (!all) return;
  for (const auto& [key, value] : *all) {
    if (key.size() > kOld.size() && key.starts_with(kOld)) {
      (void)store.UpsertSetting(ctx, kOld, "");
      return;
    }
  }
  if (exists) {
    if (auto st = store.DeleteSettingsWithPrefix(ctx, kOld); !st) seedLog().Warn("site name upgrade", {{"err", st.error()}});
  }
}

void seedDefaultStorage(const base::Context& ctx, db::Store& store, const config::Config& cfg,
                        const secretbox::Box& box) {
  const config::SeedStorage& s = cfg.Seed.Storage;
  if (s.Driver.empty()) return;
  auto existing = store.ListStorages(ctx);
  if (!existing) {
    seedLog().Warn("seed storage: list", {{"err", existing.error()}});
  } else if (!existing->empty()) {
    return;
  }
  nlohmann::json table = nlohmann::json::object();
  if (!s.Config.empty()) {
    try {
      table = nlohmann::json::parse(s.Config);
    } catch (const std::exception& e) {
      seedLog().Warn("seed storage: TAVMO_DEFAULT_STORAGE_CONFIG is not valid JSON", {{"err", e.what()}});
      return;
    }
    if (!table.is_object()) {
      seedLog().Warn("seed storage: TAVMO_DEFAULT_STORAGE_CONFIG is not valid JSON", {{"err", "not a JSON object"}});
      return;
    }
  } else if (s.Driver == "s3") {
    if (s.Bucket.empty() || s.Prefix.empty()) {
      seedLog().Warn("seed storage: s3 driver needs TAVMO_DEFAULT_STORAGE_S3_BUCKET and _PREFIX");
      return;
    }
    table = {{"bucket", s.Bucket},     {"prefix", s.Prefix},         {"endpoint", s.Endpoint},  {"region", s.Region},
             {"access_key", s.AccessKey}, {"secret_key", s.SecretKey}, {"path_style", s.PathStyle}};
  } else if (s.Driver == "local") {
    if (s.Path.empty()) {
      seedLog().Warn("seed storage: local driver needs TAVMO_DEFAULT_STORAGE_PATH");
      return;
    }
    table = {{"path", s.Path}};
  } else {
    seedLog().Warn("seed storage: set TAVMO_DEFAULT_STORAGE_CONFIG (raw JSON) for this driver", {{"driver", s.Driver}});
    return;
  }
  if (auto st = storage::ValidateNonRootPath(s.Driver, table); !st) {
    seedLog().Warn("seed storage: invalid path", {{"err", st.error()}});
    return;
  }
  std::string json = table.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (cfg.StorageTLS.SkipVerify) {
    if (auto rw = withSkipTLSVerify(s.Driver, json); rw && rw->Changed) json = rw->JSON;
  }
  auto sealed = storage::SealSecrets(s.Driver, json, box);
  if (!sealed) {
    seedLog().Warn("seed storage: the credentials could not be sealed", {{"err", sealed.error()}});
    return;
  }
  json = std::move(*sealed);
  model::Storage row;
  row.Name = s.Name.empty() ? "Files" : s.Name;
  row.Driver = s.Driver;
  row.MountPath = s.MountPath.empty() ? "/" : s.MountPath;
  row.ConfigJSON = json;
  row.SyncMode = model::ValidateSyncModeFor(model::SyncModeLazy, s.Driver) ? std::string(model::SyncModeLazy)
                                                                             : std::string(model::SyncModePoll);
  row.SyncIntervalS = 900;
  row.Enabled = true;
  if (auto created = store.CreateStorage(ctx, row); !created) {
    seedLog().Warn("seed storage: create", {{"err", created.error()}});
    return;
  }
  seedLog().Info("seeded default storage from env", {{"driver", s.Driver}, {"name", row.Name}});
}

void seedFromEnv(const base::Context& ctx, db::Store& store, const config::Config& cfg, const secretbox::Box& box) {
  upgradeSiteName(ctx, store);
  (void)seedLegacySettings(ctx, store, {}, false, cfg);
  seedDefaultStorage(ctx, store, cfg, box);
}

base::Result<TLSRewrite> withSkipTLSVerify(std::string_view driver, std::string_view config_json) {
  constexpr std::string_view kField = "insecure_skip_tls_verify";
  TLSRewrite same{std::string(config_json), false};
  auto desc = storage::DescriptorFor(driver);
  if (!desc) return same;
  auto field = desc->Field(kField);
  if (!field) return same;
  nlohmann::json obj;
  try {
    obj = base::TrimSpace(config_json).empty() ? nlohmann::json::object() : nlohmann::json::parse(config_json);
  } catch (const std::exception& e) {
    return base::Fail(base::Errorf("storage config of driver {}: {}", base::Quote(driver), e.what()));
  }
  if (!obj.is_object()) return base::Fail(base::Errorf("storage config of driver {}: not a JSON object", base::Quote(driver)));
  if (obj.contains(kField)) return same;
  if (!field->Requires.empty()) {
    auto it = obj.find(field->Requires);
    if (it == obj.end() || !(it->is_boolean() && it->get<bool>())) return same;
  }
  obj[std::string(kField)] = true;
  return TLSRewrite{obj.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), true};
}

bool seedStorageTLS(const base::Context& ctx, db::Store& store, bool skip_verify) {
  auto marker = store.GetSetting(ctx, kTLSSeededSetting);
  if (marker && !marker->empty()) {
    if (skip_verify) {
      seedLog().Warn(
          "storage: TAVMO_STORAGE_TLS_SKIP_VERIFY does nothing any more: it was read once, on the first start of a "
          "version with a certificate switch per connection. Remove it; the switch is in each storage's and "
          "replication target's advanced settings");
    }
    return false;
  }
  int storages = 0, targets = 0;
  auto st = store.WithTx(ctx, [&](const base::Context& tx) -> base::Status {
    if (skip_verify) {
      std::vector<model::Storage> rows;
      std::vector<model::ReplicationTarget> trows;
      auto listS = [&]() -> base::Result<std::vector<tlsConnection>> {
        rows = TRY(store.ListStorages(tx));
        std::vector<tlsConnection> out;
        for (auto& r : rows)
          out.push_back({"storage", r.Name, r.Driver, &r.ConfigJSON.text, [&store, &tx, &r] { return store.UpdateStorage(tx, r); }});
        return out;
      };
      storages = TRY(seedTLSRows(listS()));
      auto listT = [&]() -> base::Result<std::vector<tlsConnection>> {
        trows = TRY(store.ListReplicationTargets(tx));
        std::vector<tlsConnection> out;
        for (auto& r : trows)
          out.push_back({"replication target", r.Name, r.Driver, &r.ConfigJSON.text,
                         [&store, &tx, &r] { return store.UpdateReplicationTarget(tx, r); }});
        return out;
      };
      targets = TRY(seedTLSRows(listT()));
    }
    return store.UpsertSetting(tx, kTLSSeededSetting, "true");
  });
  if (!st) {
    seedLog().Error(
        "storage: could not move TAVMO_STORAGE_TLS_SKIP_VERIFY to the connections; nothing was changed and the next "
        "start tries again",
        {{"err", st.error()}});
    return skip_verify;
  }
  if (skip_verify) {
    seedLog().Warn(
        "storage: TAVMO_STORAGE_TLS_SKIP_VERIFY moved to the connections, once: the certificate check is off on these, "
        "each with a switch of its own. The variable is not read again; remove it",
        {{"storages", storages}, {"replication_targets", targets}});
  }
  return skip_verify;
}

}  // namespace tavmo::server
