#include "edge/dbsetting/dbsetting.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>

#include "base/log.h"
#include "base/strings.h"

namespace tavmo::dbsetting {

namespace {

base::Logger Log() { return base::DefaultLogger(); }

std::string Env(const std::string& name) {
  if (name.empty()) return "";
  const char* v = std::getenv(name.c_str());
  return v ? std::string(v) : std::string();
}

bool Blank(std::string_view s) { return base::TrimSpace(s).empty(); }

// Decimal whole number with an optional sign, nothing else (not trimmed).
std::optional<int64_t> ParseInt(std::string_view s) {
  if (s.empty()) return std::nullopt;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  if (neg) {
    if (v > static_cast<uint64_t>(INT64_MAX) + 1) return std::nullopt;
    return static_cast<int64_t>(0 - v);
  }
  if (v > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<int64_t>(v);
}

// The stored text, or nullopt when the read failed.
std::optional<std::string> Stored(const base::Context& ctx, Getter* g, std::string_view key) {
  auto r = g->GetSetting(ctx, key);
  if (!r) return std::nullopt;
  return std::move(*r);
}

base::Status Write(const base::Context& ctx, Store* store, const std::string& key, std::string_view value) {
  auto st = store->UpsertSetting(ctx, key, value);
  if (!st) return base::Fail(base::Wrapf(st.error(), "dbsetting: seed {}", key));
  return base::Ok();
}

}  // namespace

std::pair<bool, bool> ParseBool(std::string_view s) {
  std::string l = base::ToLower(base::TrimSpace(s));
  if (l == "1" || l == "t" || l == "y" || l == "on" || l == "yes" || l == "true") return {true, true};
  if (l == "0" || l == "f" || l == "n" || l == "no" || l == "off" || l == "false") return {false, true};
  return {false, false};
}

// ---- BoolSpec ----

bool BoolSpec::Resolve(const base::Context& ctx, Getter* g) const {
  if (!g) return Default;
  auto stored = Stored(ctx, g, Key);
  if (!stored || Blank(*stored)) return Default;
  auto [v, ok] = ParseBool(*stored);
  if (ok) return v;
  Log().Warn("setting is not a boolean; using default", {{"key", Key}, {"value", *stored}, {"in_force", Default}});
  return Default;
}

std::optional<std::string> BoolSpec::SeedText(std::string_view env_value) const {
  auto [v, ok] = ParseBool(env_value);
  if (!ok) return std::nullopt;
  return std::string(v ? "true" : "false");
}

base::Status BoolSpec::Seed(const base::Context& ctx, Store* store) const {
  if (!store || EnvVar.empty()) return base::Ok();
  std::string env = Env(EnvVar);
  if (env.empty()) return base::Ok();
  auto stored = Stored(ctx, store, Key);
  if (stored && !stored->empty()) {
    Log().Debug("setting already stored; env seed ignored", {{"key", Key}, {"env", EnvVar}});
    return base::Ok();
  }
  auto text = SeedText(env);
  if (!text) {
    Log().Warn("setting seed is not a boolean; ignored", {{"key", Key}, {"env", EnvVar}, {"value", env}});
    return base::Ok();
  }
  TRY(Write(ctx, store, Key, *text));
  Log().Info("setting seeded from environment", {{"key", Key}, {"env", EnvVar}, {"value", *text}});
  return base::Ok();
}

base::Status BoolSpec::SeedValue(const base::Context& ctx, Store* store, bool value, std::string_view source) const {
  if (!store) return base::Ok();
  auto stored = Stored(ctx, store, Key);
  if (stored && !stored->empty()) return base::Ok();
  std::string text = value ? "true" : "false";
  TRY(Write(ctx, store, Key, text));
  Log().Info("setting seeded", {{"key", Key}, {"source", source}, {"value", text}});
  return base::Ok();
}

// ---- IntSpec ----

base::Status IntSpec::Validate(int64_t v) const {
  if (v < Min || v > Max) return base::Fail(base::Errorf("{} must be between {} and {} {}", Key, Min, Max, Unit));
  return base::Ok();
}

IntSpec Bounded(std::string key, std::string env, int64_t def, int64_t min, int64_t max, std::string unit) {
  IntSpec s;
  s.Key = std::move(key);
  s.EnvVar = std::move(env);
  s.Default = def;
  s.Min = min;
  s.Max = max;
  s.Unit = std::move(unit);
  return s;
}

std::pair<int64_t, bool> IntSpec::Clamp(int64_t v) const {
  if (v < Min) return {Min, true};
  if (v > Max) return {Max, true};
  return {v, false};
}

int64_t IntSpec::Resolve(const base::Context& ctx, Getter* g) const {
  if (!g) return Default;
  auto stored = Stored(ctx, g, Key);
  if (!stored || stored->empty()) return Default;
  auto v = ParseInt(*stored);
  if (!v) {
    Log().Warn("setting is not a number; using default", {{"key", Key}, {"value", *stored}, {"in_force", Default}});
    return Default;
  }
  auto [c, moved] = Clamp(*v);
  if (moved) {
    Log().Warn("setting out of range; clamped", {{"key", Key},
                                                 {"stored", *v},
                                                 {"in_force", c},
                                                 {"min", Min},
                                                 {"max", Max},
                                                 {"unit", Unit}});
  }
  return c;
}

std::optional<std::string> IntSpec::SeedText(std::string_view env_value) const {
  auto v = SeedParse ? SeedParse(env_value) : ParseInt(env_value);
  if (!v) return std::nullopt;
  return std::to_string(Clamp(*v).first);
}

base::Status IntSpec::Seed(const base::Context& ctx, Store* store) const {
  if (!store || EnvVar.empty()) return base::Ok();
  std::string env = Env(EnvVar);
  if (env.empty()) return base::Ok();
  auto stored = Stored(ctx, store, Key);
  if (stored && !stored->empty()) {
    Log().Debug("setting already stored; env seed ignored", {{"key", Key}, {"env", EnvVar}});
    return base::Ok();
  }
  auto v = SeedParse ? SeedParse(env) : ParseInt(env);
  if (!v) {
    Log().Warn("setting seed is not a number; ignored", {{"key", Key}, {"env", EnvVar}, {"value", env}});
    return base::Ok();
  }
  auto [c, moved] = Clamp(*v);
  if (moved) {
    Log().Warn("setting seed out of range; clamped", {{"key", Key}, {"env", EnvVar}, {"given", *v}, {"seeded", c}});
  }
  std::string text = std::to_string(c);
  TRY(Write(ctx, store, Key, text));
  Log().Info("setting seeded from environment", {{"key", Key}, {"env", EnvVar}, {"value", text}});
  return base::Ok();
}

base::Status IntSpec::SeedValue(const base::Context& ctx, Store* store, int64_t value, std::string_view source) const {
  if (!store) return base::Ok();
  auto stored = Stored(ctx, store, Key);
  if (stored && !stored->empty()) return base::Ok();
  auto [c, moved] = Clamp(value);
  if (moved) {
    Log().Warn("setting seed out of range; clamped", {{"key", Key}, {"source", source}, {"given", value}, {"seeded", c}});
  }
  std::string text = std::to_string(c);
  TRY(Write(ctx, store, Key, text));
  Log().Info("setting seeded", {{"key", Key}, {"source", source}, {"value", text}});
  return base::Ok();
}

// ---- StringSpec ----

base::Result<std::string> StringSpec::Canonical(std::string_view v) const {
  std::string n = Normalize ? Normalize(v) : std::string(base::TrimSpace(v));
  if (Check) TRY(Check(n));
  return n;
}

base::Status StringSpec::Validate(std::string_view v) const {
  TRY(Canonical(v));
  return base::Ok();
}

std::pair<std::string, std::optional<base::Error>> StringSpec::ResolveStrict(const base::Context& ctx,
                                                                              Getter* g) const {
  if (!g) return {Default, std::nullopt};
  auto stored = Stored(ctx, g, Key);
  if (!stored) return {Default, std::nullopt};
  std::string n = Normalize ? Normalize(*stored) : std::string(base::TrimSpace(*stored));
  if (n.empty()) return {Default, std::nullopt};
  if (Check) {
    auto st = Check(n);
    if (!st) {
      Log().Warn("stored setting is not usable; using default",
                 {{"key", Key}, {"value", n}, {"err", st.error()}, {"in_force", Default}});
      return {n, st.error()};
    }
  }
  return {n, std::nullopt};
}

std::string StringSpec::Resolve(const base::Context& ctx, Getter* g) const {
  auto [v, err] = ResolveStrict(ctx, g);
  if (err) return Default;
  return v;
}

std::optional<std::string> StringSpec::SeedText(std::string_view env_value) const {
  auto c = Canonical(env_value);
  if (!c || c->empty()) return std::nullopt;
  return *c;
}

base::Status StringSpec::Seed(const base::Context& ctx, Store* store) const {
  if (!store || EnvVar.empty()) return base::Ok();
  std::string env = Env(EnvVar);
  if (Blank(env)) return base::Ok();
  return SeedValueFrom(ctx, store, env, EnvVar);
}

base::Status StringSpec::SeedValue(const base::Context& ctx, Store* store, std::string_view value) const {
  return SeedValueFrom(ctx, store, value, "derived");
}

base::Status StringSpec::SeedValueFrom(const base::Context& ctx, Store* store, std::string_view value,
                                       std::string_view source) const {
  if (!store || Blank(value)) return base::Ok();
  auto stored = Stored(ctx, store, Key);
  if (stored && !stored->empty()) {
    Log().Debug("setting already stored; seed ignored", {{"key", Key}, {"source", source}});
    return base::Ok();
  }
  auto c = Canonical(value);
  if (!c) {
    Log().Warn("setting seed is not usable; ignored",
               {{"key", Key}, {"source", source}, {"value", value}, {"err", c.error()}});
    return base::Ok();
  }
  TRY(Write(ctx, store, Key, *c));
  Log().Info("setting seeded", {{"key", Key}, {"source", source}, {"value", *c}});
  return base::Ok();
}

std::function<base::Status(std::string_view)> OneOf(std::vector<std::string> allowed) {
  return [allowed = std::move(allowed)](std::string_view v) -> base::Status {
    for (const auto& a : allowed)
      if (a == v) return base::Ok();
    return base::Fail(base::Errorf("must be one of: {}", base::Join(allowed, ", ")));
  };
}

// ---- many seeders ----

void SeedAll(const base::Context& ctx, Store* store, const Seeders& seeders) {
  for (const Seeder* s : seeders) {
    auto st = s->Seed(ctx, store);
    if (!st) Log().Warn("dbsetting: seed failed", {{"key", s->SettingKey()}, {"err", st.error()}});
  }
}

std::vector<Drift> DriftOf(const base::Context& ctx, Getter* g, const Seeders& seeders) {
  std::vector<Drift> out;
  if (!g) return out;
  for (const Seeder* s : seeders) {
    const std::string& var = s->SeedEnv();
    if (var.empty()) continue;
    std::string env = Env(var);
    if (Blank(env)) continue;
    auto text = s->SeedText(env);
    if (!text) continue;
    auto stored = Stored(ctx, g, s->SettingKey());
    if (!stored || Blank(*stored)) continue;
    if (*text != *stored) out.push_back(Drift{s->SettingKey(), var});
  }
  return out;
}

void WarnStoredWins(std::string_view key, std::string_view source) {
  Log().Warn(fmt::format("{} is set but the stored value wins; run `tavmo settings reseed {}` to apply it", source, key),
             {{"key", key}, {"source", source}});
}

std::vector<Drift> WarnDrift(const base::Context& ctx, Getter* g, const Seeders& seeders) {
  auto drifts = DriftOf(ctx, g, seeders);
  for (const auto& d : drifts) WarnStoredWins(d.Key, d.Source);
  return drifts;
}

std::vector<std::string> Reseed(const base::Context& ctx, Store* store, const std::vector<std::string>& keys,
                                const Seeders& seeders) {
  std::vector<std::string> out;
  if (!store) return out;
  for (const Seeder* s : seeders) {
    std::string key = s->SettingKey();
    if (!keys.empty() && std::find(keys.begin(), keys.end(), key) == keys.end()) continue;
    const std::string& var = s->SeedEnv();
    if (var.empty() || Blank(Env(var))) continue;
    std::string kept = Stored(ctx, store, key).value_or("");
    if (auto st = store->UpsertSetting(ctx, key, ""); !st) {
      Log().Warn("dbsetting: reseed failed", {{"key", key}, {"err", st.error()}});
      continue;
    }
    if (auto st = s->Seed(ctx, store); !st) {
      Log().Warn("dbsetting: reseed failed", {{"key", key}, {"err", st.error()}});
    }
    std::string now = Stored(ctx, store, key).value_or("");
    if (!now.empty()) {
      out.push_back(key);
    } else {
      (void)store->UpsertSetting(ctx, key, kept);
      Log().Warn("dbsetting: the environment's value was not usable; the stored one stands",
                 {{"key", key}, {"env", var}});
    }
  }
  return out;
}

}  // namespace tavmo::dbsetting
