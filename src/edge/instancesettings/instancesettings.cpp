#include "edge/instancesettings/instancesettings.h"

#include <cstdlib>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "base/log.h"
#include "base/strings.h"
#include "lib/json/json.h"
#include "edge/returnto/returnto.h"

namespace tavmo::instancesettings {

namespace {

using base::Errorf;
using base::Fail;

constexpr int64_t kGiB = int64_t{1} << 30;
constexpr const char* kOriginExample = "https://files.example.com";

base::Error FieldErr(FieldError fe) {
  std::string text = fe.Key + ": " + fe.English;
  return base::Error(std::move(text)).WithPayload(std::move(fe));
}

int64_t CeilDiv(int64_t v, int64_t unit) { return v / unit + (v % unit > 0 ? 1 : 0); }
int64_t CeilMinutes(base::Duration d) { return CeilDiv(d.count(), std::chrono::nanoseconds(std::chrono::minutes(1)).count()); }
int64_t CeilHours(base::Duration d) { return CeilDiv(d.count(), std::chrono::nanoseconds(std::chrono::hours(1)).count()); }

// ^[a-z]{2,3}(-[A-Za-z0-9]{2,8})*$
bool LanguageTag(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && s[i] >= 'a' && s[i] <= 'z') i++;
  if (i < 2 || i > 3) return false;
  while (i < s.size()) {
    if (s[i] != '-') return false;
    size_t start = ++i;
    while (i < s.size() && std::isalnum(static_cast<unsigned char>(s[i]))) i++;
    if (i - start < 2 || i - start > 8) return false;
  }
  return true;
}

dbsetting::StringSpec LanguageSpec(std::string key, std::string env) {
  dbsetting::StringSpec s;
  s.Key = std::move(key);
  s.EnvVar = std::move(env);
  s.Normalize = [](std::string_view v) { return std::string(base::TrimSpace(v)); };
  s.Check = [](std::string_view v) -> base::Status {
    if (v.empty() || LanguageTag(v)) return base::Ok();
    return Fail(Errorf("{} is not a language tag such as en or tr", base::Quote(v)));
  };
  return s;
}

std::string NormalizeOrigins(std::string_view v) {
  std::string_view t = base::TrimSpace(v);
  if (base::EqualFold(t, "none")) return "none";
  std::vector<std::string> out;
  for (const auto& e : returnto::Split(t)) {
    auto o = returnto::ParseOrigin(e);
    std::string entry = o ? *o : e;
    if (std::find(out.begin(), out.end(), entry) == out.end()) out.push_back(std::move(entry));
  }
  return base::Join(out, " ");
}

dbsetting::StringSpec OriginsSpec() {
  dbsetting::StringSpec s;
  s.Key = "auth.return_origins";
  s.EnvVar = "TAVMO_AUTH_RETURN_ORIGINS";
  s.Normalize = NormalizeOrigins;
  s.Check = [](std::string_view v) -> base::Status {
    if (v.empty() || v == "none") return base::Ok();
    TRY(returnto::ParseList(returnto::Split(v)));
    return base::Ok();
  };
  return s;
}

dbsetting::IntSpec Int(std::string key, int64_t def, int64_t min, int64_t max, std::string unit) {
  dbsetting::IntSpec s;
  s.Key = std::move(key);
  s.Default = def;
  s.Min = min;
  s.Max = max;
  s.Unit = std::move(unit);
  return s;
}

// A whole-number row: get reads the configuration in the row's unit, set
// writes a value back. It says something when above 0 and not the default.
Setting IntRow(std::string key, std::string group, std::string env, std::string config_key, std::string unit,
               int64_t def, int64_t min, int64_t max, std::function<int64_t(const config::Config&)> get,
               std::function<void(config::Config&, int64_t)> set) {
  Setting s;
  s.Key = key;
  s.Group = std::move(group);
  s.Kind = "int";
  s.EnvVar = std::move(env);
  s.ConfigKey = std::move(config_key);
  s.Unit = unit;
  s.Spec = Int(key, def, min, max, unit);
  s.fromConfig = [get, def](const config::Config& c) {
    int64_t v = get(c);
    return std::make_pair(Json(v), v > 0 && v != def);
  };
  s.toConfig = [set](config::Config& c, const Json& v) { set(c, v.get<int64_t>()); };
  return s;
}

// The same for a plain int64 field.
Setting IntRow(std::string key, std::string group, std::string env, std::string config_key, std::string unit,
               int64_t def, int64_t min, int64_t max, int64_t config::Config::*field) {
  return IntRow(
      std::move(key), std::move(group), std::move(env), std::move(config_key), std::move(unit), def, min, max,
      [field](const config::Config& c) { return c.*field; }, [field](config::Config& c, int64_t v) { c.*field = v; });
}

Setting BoolRow(std::string key, std::string group, std::string env, std::string config_key, bool def,
                std::function<bool(const config::Config&)> get, std::function<void(config::Config&, bool)> set) {
  Setting s;
  s.Key = key;
  s.Group = std::move(group);
  s.Kind = "bool";
  s.EnvVar = std::move(env);
  s.ConfigKey = std::move(config_key);
  s.Spec = dbsetting::BoolSpec{key, "", def};
  s.fromConfig = [get, def](const config::Config& c) {
    bool v = get(c);
    return std::make_pair(Json(v), v != def);
  };
  s.toConfig = [set](config::Config& c, const Json& v) { set(c, v.get<bool>()); };
  return s;
}

Setting LanguageRow(std::string key, std::string group, std::string env, std::string config_key,
                    std::string config::Config::*field_top, std::string config::NotifyConfig::*field_notify) {
  Setting s;
  s.Key = key;
  s.Group = std::move(group);
  s.Kind = "language";
  s.EnvVar = env;
  s.ConfigKey = std::move(config_key);
  s.Restart = false;
  s.Spec = LanguageSpec(key, env);
  auto get = [=](const config::Config& c) -> const std::string& {
    return field_top ? c.*field_top : c.Notify.*field_notify;
  };
  s.fromConfig = [get](const config::Config& c) {
    std::string v(base::TrimSpace(get(c)));
    return std::make_pair(Json(v), !v.empty());
  };
  s.toConfig = [=](config::Config& c, const Json& v) {
    (field_top ? c.*field_top : c.Notify.*field_notify) = v.get<std::string>();
  };
  return s;
}

std::vector<Setting> BuildTable() {
  using config::Config;
  std::vector<Setting> t;
  {
    Setting s = LanguageRow("instance.default_locale", "general", "TAVMO_DEFAULT_LOCALE", "default_locale",
                            &Config::DefaultLocale, nullptr);
    s.Restart = true;
    t.push_back(std::move(s));
  }
  t.push_back(IntRow(
      "sync.default_interval_minutes", "general", "TAVMO_SYNC_INTERVAL", "sync.default_interval", "minutes", 15, 1,
      1440, [](const Config& c) { return CeilMinutes(c.Sync.DefaultInterval); },
      [](Config& c, int64_t v) { c.Sync.DefaultInterval = std::chrono::minutes(v); }));
  t.push_back(IntRow(
      "upload.staging_ttl_hours", "general", "TAVMO_UPLOAD_STAGING_TTL", "upload.staging_ttl", "hours", 24, 1, 720,
      [](const Config& c) { return CeilHours(c.Upload.StagingTTL); },
      [](Config& c, int64_t v) { c.Upload.StagingTTL = std::chrono::hours(v); }));
  t.push_back(IntRow(
      "cache.max_gb", "general", "TAVMO_CACHE_MAX_BYTES", "cache.max_bytes", "GB", 20, 1, 10240,
      [](const Config& c) { return CeilDiv(c.Cache.MaxBytes, kGiB); },
      [](Config& c, int64_t v) { c.Cache.MaxBytes = v * kGiB; }));
  t.push_back(BoolRow(
      "thumbs.sweep", "general", "TAVMO_THUMBS_SWEEP_INTERVAL", "thumbs.sweep_interval", true,
      [](const Config& c) { return c.Thumbs.SweepInterval > base::Duration::zero(); },
      [](Config& c, bool on) {
        if (!on) {
          c.Thumbs.SweepInterval = base::Duration::zero();
        } else if (c.Thumbs.SweepInterval <= base::Duration::zero()) {
          c.Thumbs.SweepInterval = std::chrono::hours(6);
        }
      }));
  // Written back only while sweeping is on.
  t.push_back(IntRow(
      "thumbs.sweep_interval_minutes", "general", "TAVMO_THUMBS_SWEEP_INTERVAL", "thumbs.sweep_interval", "minutes",
      360, 10, 10080, [](const Config& c) { return CeilMinutes(c.Thumbs.SweepInterval); },
      [](Config& c, int64_t v) {
        if (c.Thumbs.SweepInterval > base::Duration::zero()) c.Thumbs.SweepInterval = std::chrono::minutes(v);
      }));
  {
    Setting s;
    s.Key = "auth.return_origins";
    s.Group = "identity";
    s.Kind = "origins";
    s.EnvVar = "TAVMO_AUTH_RETURN_ORIGINS";
    s.ConfigKey = "auth.return_origins";
    s.Restart = false;
    s.Spec = OriginsSpec();
    s.fromConfig = [](const Config& c) {
      auto parsed = returnto::ParseList(c.Auth.ReturnOrigins);
      if (!parsed) return std::make_pair(Json(c.Auth.ReturnOrigins), true);
      return std::make_pair(Json(*parsed), !parsed->empty());
    };
    s.toConfig = [](Config& c, const Json& v) { c.Auth.ReturnOrigins = v.get<std::vector<std::string>>(); };
    t.push_back(std::move(s));
  }
  t.push_back(BoolRow(
      "versions.on_overwrite", "protection", "TAVMO_VERSIONS_ON_OVERWRITE", "versions_on_overwrite", true,
      [](const Config& c) { return c.VersionsOnOverwrite; }, [](Config& c, bool v) { c.VersionsOnOverwrite = v; }));
  {
    Setting s = BoolRow(
        "ftps.allow_plain", "connections", "TAVMO_FTPS_ALLOW_PLAIN", "ftps.allow_plain", false,
        [](const Config& c) { return c.FTPS.AllowPlain; }, [](Config& c, bool v) { c.FTPS.AllowPlain = v; });
    s.SecurityOff = true;
    t.push_back(std::move(s));
  }
  t.push_back(IntRow("apps.max_input_mb", "apps", "TAVMO_APP_PLUGIN_MAX_INPUT_MB", "app_plugin_max_input_mb", "MB",
                     256, 1, 16384, &Config::AppPluginMaxInputMB));
  t.push_back(IntRow("apps.max_output_mb", "apps", "TAVMO_APP_PLUGIN_MAX_OUTPUT_MB", "app_plugin_max_output_mb",
                     "MB", 512, 1, 16384, &Config::AppPluginMaxOutputMB));
  t.push_back(IntRow("apps.max_wasm_mb", "apps", "TAVMO_APP_PLUGIN_MAX_WASM_MB", "app_plugin_max_wasm_mb", "MB", 64,
                     1, 1024, &Config::AppPluginMaxWasmMB));
  t.push_back(IntRow("apps.max_ui_mb", "apps", "TAVMO_APP_PLUGIN_MAX_UI_MB", "app_plugin_max_ui_mb", "MB", 128, 1,
                     1024, &Config::AppPluginMaxUIMB));
  t.push_back(IntRow("apps.request_ttl_days", "apps", "TAVMO_PLUGIN_REQUEST_TTL_DAYS", "plugin_request_ttl_days",
                     "days", 14, 1, 365, &Config::PluginRequestTTLDays));
  t.push_back(IntRow(
      "coedit.max_members", "apps", "TAVMO_COEDIT_MAX_MEMBERS", "coedit.max_members", "people", 20, 2, 200,
      [](const Config& c) { return c.CoEdit.MaxMembers; }, [](Config& c, int64_t v) { c.CoEdit.MaxMembers = v; }));
  t.push_back(IntRow(
      "coedit.unsaved_days", "apps", "TAVMO_COEDIT_UNSAVED_DAYS", "coedit.unsaved_days", "days", 30, 1, 365,
      [](const Config& c) { return c.CoEdit.UnsavedDays; }, [](Config& c, int64_t v) { c.CoEdit.UnsavedDays = v; }));
  {
    // Read per request by the app doors; no configuration field carries
    // it, only its variable.
    const dbsetting::BoolSpec& spec = AppsE2EPlaintext();
    Setting s;
    s.Key = spec.Key;
    s.Group = "apps";
    s.Kind = "bool";
    s.EnvVar = spec.EnvVar;
    s.Restart = false;
    s.Spec = dbsetting::BoolSpec{spec.Key, "", spec.Default};
    s.fromConfig = [var = spec.EnvVar, def = spec.Default](const Config&) {
      const char* env = std::getenv(var.c_str());
      auto [v, flag] = dbsetting::ParseBool(env != nullptr ? env : "");
      return std::make_pair(Json(flag ? v : def), flag);
    };
    s.toConfig = [](Config&, const Json&) {};
    t.push_back(std::move(s));
  }
  t.push_back(BoolRow(
      "notify.enabled", "notifications", "TAVMO_NOTIFY_ENABLED", "notify.enabled", true,
      [](const Config& c) { return c.Notify.Enabled; }, [](Config& c, bool v) { c.Notify.Enabled = v; }));
  t.push_back(LanguageRow("notify.webhook_lang", "webhooks", "TAVMO_WEBHOOK_LANG", "notify.webhook_lang", nullptr,
                          &config::NotifyConfig::WebhookLang));
  return t;
}

// The stored text of a typed value (the form Canonical stores).
std::string TextOf(const Setting& s, const Json& v) {
  auto c = s.Canonical(v);
  if (c) return c->first;
  return v.is_string() ? v.get<std::string>() : json::Dump(v);
}

struct State {
  std::shared_mutex applied_mu;
  std::map<std::string, std::string> applied;
  std::shared_mutex live_mu;
  std::map<std::string, Applier> live;
};

State& state() {
  static State* s = new State();
  return *s;
}

bool HasLive(const std::string& key) {
  std::shared_lock lock(state().live_mu);
  return state().live.count(key) > 0;
}

std::string EnvOf(const std::string& var) {
  const char* v = std::getenv(var.c_str());
  return v ? v : "";
}

std::string SourceOf(const Setting& s) {
  if (!EnvOf(s.EnvVar).empty()) return s.EnvVar;
  return "config.yaml " + s.ConfigKey;
}

// The configuration's text for drift and reseed: "" means use the default;
// nullopt means the configuration's value is not usable.
std::optional<std::string> ConfigText(const Setting& s, const config::Config& cfg) {
  auto [v, says] = s.fromConfig(cfg);
  if (!says) return std::string();
  auto c = s.Canonical(v);
  if (c) return c->first;
  if (const auto* spec = std::get_if<dbsetting::IntSpec>(&s.Spec); spec && v.is_number_integer()) {
    return std::to_string(spec->Clamp(v.get<int64_t>()).first);
  }
  base::DefaultLogger().Warn("instance settings: the configuration's value is not usable; left as it is",
                             {{"key", s.Key}, {"err", c.error()}});
  return std::nullopt;
}

std::string DefaultText(const Setting& s) { return TextOf(s, s.DefaultValue()); }

}  // namespace

Json Setting::DefaultValue() const {
  if (Kind == "int") return std::get<dbsetting::IntSpec>(Spec).Default;
  if (Kind == "bool") return std::get<dbsetting::BoolSpec>(Spec).Default;
  if (Kind == "origins") return Json::array();
  return std::get<dbsetting::StringSpec>(Spec).Default;
}

Json Setting::Resolve(const base::Context& ctx, dbsetting::Getter* g) const {
  if (Kind == "int") return std::get<dbsetting::IntSpec>(Spec).Resolve(ctx, g);
  if (Kind == "bool") return std::get<dbsetting::BoolSpec>(Spec).Resolve(ctx, g);
  std::string text = std::get<dbsetting::StringSpec>(Spec).Resolve(ctx, g);
  if (Kind == "language") return text;
  if (text.empty() || text == "none") return Json::array();
  auto list = returnto::ParseList(returnto::Split(text));
  if (!list) return Json::array();
  return *list;
}

base::Result<std::pair<std::string, Json>> Setting::Canonical(const Json& raw) const {
  auto fe = [&](std::string code, std::string english) {
    FieldError e;
    e.Key = Key;
    e.Code = std::move(code);
    e.English = std::move(english);
    return e;
  };
  if (Kind == "bool") {
    if (!raw.is_boolean()) return Fail(FieldErr(fe("type", "must be true or false")));
    bool v = raw.get<bool>();
    return std::make_pair(std::string(v ? "true" : "false"), Json(v));
  }
  if (Kind == "int") {
    const auto& spec = std::get<dbsetting::IntSpec>(Spec);
    if (!raw.is_number_integer() ||
        (raw.is_number_unsigned() && raw.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))) {
      FieldError e = fe("type", "must be a whole number");
      e.Min = spec.Min;
      e.Max = spec.Max;
      return Fail(FieldErr(std::move(e)));
    }
    int64_t v = raw.get<int64_t>();
    if (auto st = spec.Validate(v); !st) {
      FieldError e = fe("range", st.error().message());
      e.Min = spec.Min;
      e.Max = spec.Max;
      return Fail(FieldErr(std::move(e)));
    }
    return std::make_pair(std::to_string(v), Json(v));
  }
  const auto& spec = std::get<dbsetting::StringSpec>(Spec);
  if (Kind == "language") {
    if (!raw.is_string()) return Fail(FieldErr(fe("type", "must be text")));
    auto c = spec.Canonical(raw.get<std::string>());
    if (!c) return Fail(FieldErr(fe("language", c.error().message())));
    return std::make_pair(*c, Json(*c));
  }
  // origins
  std::vector<std::string> entries;
  std::string type_msg = std::string("must be a list of addresses such as ") + kOriginExample;
  if (raw.is_string()) {
    std::string_view t = base::TrimSpace(raw.get_ref<const std::string&>());
    if (!base::EqualFold(t, "none")) entries = returnto::Split(t);
  } else if (raw.is_array()) {
    for (const auto& e : raw) {
      if (!e.is_string()) return Fail(FieldErr(fe("type", type_msg)));
      entries.push_back(e.get<std::string>());
    }
  } else {
    return Fail(FieldErr(fe("type", type_msg)));
  }
  auto list = returnto::ParseList(entries);
  if (!list) {
    FieldError e = fe("origin", list.error().message());
    if (const auto* ee = base::As<returnto::EntryError>(list.error())) e.Entry = ee->Entry;
    return Fail(FieldErr(std::move(e)));
  }
  if (list->empty()) return std::make_pair(std::string("none"), Json::array());
  return std::make_pair(base::Join(*list, " "), Json(*list));
}

const dbsetting::BoolSpec& AppsE2EPlaintext() {
  static const dbsetting::BoolSpec s{"apps.e2e_plaintext", "TAVMO_APPS_E2E_PLAINTEXT", true};
  return s;
}

const std::vector<Setting>& Table() {
  static const std::vector<Setting>* t = new std::vector<Setting>(BuildTable());
  return *t;
}

const Setting* Find(std::string_view key) {
  for (const auto& s : Table())
    if (s.Key == key) return &s;
  return nullptr;
}

std::vector<dbsetting::Drift> Drifts(const base::Context& ctx, dbsetting::Getter* g, const config::Config& cfg) {
  std::vector<dbsetting::Drift> out;
  if (!g) return out;
  for (const auto& s : Table()) {
    bool says = s.fromConfig(cfg).second;
    if (!says && EnvOf(s.EnvVar).empty()) continue;
    auto stored = g->GetSetting(ctx, s.Key);
    if (!stored) continue;
    auto text = ConfigText(s, cfg);
    if (!text) continue;
    if (text->empty()) text = DefaultText(s);
    if (!base::TrimSpace(*stored).empty() && *stored != *text) out.push_back({s.Key, SourceOf(s)});
  }
  return out;
}

void Boot(const base::Context& ctx, dbsetting::Store* store, config::Config& cfg) {
  for (const auto& d : Drifts(ctx, store, cfg)) dbsetting::WarnStoredWins(d.Key, d.Source);
  for (const auto& s : Table()) {
    auto [v, says] = s.fromConfig(cfg);
    if (!says) continue;
    std::string source = SourceOf(s);
    base::Status st = base::Ok();
    if (const auto* is = std::get_if<dbsetting::IntSpec>(&s.Spec)) {
      if (v.is_number_integer()) st = is->SeedValue(ctx, store, v.get<int64_t>(), source);
    } else if (const auto* bs = std::get_if<dbsetting::BoolSpec>(&s.Spec)) {
      st = bs->SeedValue(ctx, store, v.get<bool>(), source);
    } else {
      const auto& ss = std::get<dbsetting::StringSpec>(s.Spec);
      std::string text = v.is_array() ? base::Join(v.get<std::vector<std::string>>(), " ") : v.get<std::string>();
      st = ss.SeedValueFrom(ctx, store, text, source);
    }
    if (!st) {
      base::DefaultLogger().Warn("instance settings: seeding failed; the configuration's value applies this start",
                                 {{"key", s.Key}, {"err", st.error()}});
    }
  }
  std::unique_lock lock(state().applied_mu);
  for (const auto& s : Table()) {
    Json v = s.Resolve(ctx, store);
    s.toConfig(cfg, v);
    state().applied[s.Key] = TextOf(s, v);
  }
}

std::vector<nlohmann::ordered_json> Items(const base::Context& ctx, dbsetting::Getter* g, std::string_view group) {
  std::vector<nlohmann::ordered_json> out;
  std::shared_lock lock(state().applied_mu);
  for (const auto& s : Table()) {
    if (!group.empty() && s.Group != group) continue;
    Json v = s.Resolve(ctx, g);
    bool restart = s.Restart && !HasLive(s.Key);
    nlohmann::ordered_json item;
    item["key"] = s.Key;
    item["group"] = s.Group;
    item["kind"] = s.Kind;
    item["value"] = v;
    item["default"] = s.DefaultValue();
    if (const auto* is = std::get_if<dbsetting::IntSpec>(&s.Spec)) {
      item["min"] = is->Min;
      item["max"] = is->Max;
    }
    if (!s.Unit.empty()) item["unit"] = s.Unit;
    item["env"] = s.EnvVar;
    item["restart"] = restart;
    auto it = state().applied.find(s.Key);
    item["restart_pending"] = restart && it != state().applied.end() && TextOf(s, v) != it->second;
    if (s.SecurityOff) item["security_off"] = true;
    out.push_back(std::move(item));
  }
  return out;
}

WriteResult Write(const base::Context& ctx, dbsetting::Store* store,
                  const std::vector<std::pair<std::string, Json>>& values) {
  WriteResult res;
  std::vector<std::tuple<const Setting*, std::string, Json>> checked;
  for (const auto& [key, raw] : values) {
    const Setting* s = Find(key);
    if (!s) {
      res.Err = Fail(FieldErr(FieldError{key, "unknown", "no such setting", std::nullopt, std::nullopt, ""}));
      return res;
    }
    auto c = s->Canonical(raw);
    if (!c) {
      res.Err = Fail(c.error());
      return res;
    }
    checked.emplace_back(s, std::move(c->first), std::move(c->second));
  }
  for (auto& [s, text, value] : checked) {
    if (auto st = store->UpsertSetting(ctx, s->Key, text); !st) {
      res.Err = Fail(base::Wrapf(st.error(), "instance settings: write {}", s->Key));
      return res;
    }
    res.Keys.push_back(s->Key);
    Applier fn;
    {
      std::shared_lock lock(state().live_mu);
      auto it = state().live.find(s->Key);
      if (it != state().live.end()) fn = it->second;
    }
    if (fn) fn(ctx, value);
  }
  return res;
}

WriteResult Reseed(const base::Context& ctx, dbsetting::Store* store, const config::Config& cfg,
                   const std::vector<std::string>& keys) {
  WriteResult res;
  for (const auto& k : keys) {
    if (!Find(k)) {
      res.Err = Fail(Errorf("instance settings: no setting {}", base::Quote(k)));
      return res;
    }
  }
  for (const auto& s : Table()) {
    if (!keys.empty() && std::find(keys.begin(), keys.end(), s.Key) == keys.end()) continue;
    auto text = ConfigText(s, cfg);
    if (!text) continue;
    if (auto st = store->UpsertSetting(ctx, s.Key, *text); !st) {
      res.Err = Fail(base::Wrapf(st.error(), "instance settings: reseed {}", s.Key));
      return res;
    }
    res.Keys.push_back(s.Key);
  }
  return res;
}

void SetLive(const std::string& key, Applier fn) {
  std::unique_lock lock(state().live_mu);
  state().live[key] = std::move(fn);
}

}  // namespace tavmo::instancesettings
