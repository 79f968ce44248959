// Typed settings held in the catalogue's settings table.
//
// A spec (flag, bounded number or normalised text) decides the value in
// force (stored value, else the default), seeds a first value from its
// environment variable or from the caller while nothing is stored, and
// reports drift between the environment and what is stored. A stored value
// always wins; only Reseed replaces it. Specs are immutable and safe to use
// from any thread; every operation goes through the store it is given.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace tavmo::dbsetting {

// Reads stored setting texts. A key without a row is a failure.
class Getter {
 public:
  virtual ~Getter() = default;
  virtual base::Result<std::string> GetSetting(const base::Context& ctx, std::string_view key) = 0;
};

// Reads and writes stored setting texts; writing replaces the row's value.
class Store : public Getter {
 public:
  virtual base::Status UpsertSetting(const base::Context& ctx, std::string_view key, std::string_view value) = 0;
};

// Any object with GetSetting and UpsertSetting of the same signatures (the
// catalogue's settings area) as a Store. It refers to that object, which
// must outlive it, or shares it when given a shared_ptr.
template <class S>
class StoreOf final : public Store {
 public:
  explicit StoreOf(S& s) : s_(s) {}
  explicit StoreOf(std::shared_ptr<S> s) : keep_(std::move(s)), s_(*keep_) {}
  base::Result<std::string> GetSetting(const base::Context& ctx, std::string_view key) override {
    return s_.GetSetting(ctx, key);
  }
  base::Status UpsertSetting(const base::Context& ctx, std::string_view key, std::string_view value) override {
    return s_.UpsertSetting(ctx, key, value);
  }

 private:
  std::shared_ptr<S> keep_;
  S& s_;
};

// Something that can seed its setting.
class Seeder {
 public:
  virtual ~Seeder() = default;
  virtual base::Status Seed(const base::Context& ctx, Store* store) const = 0;
  virtual std::string SettingKey() const = 0;
  // The environment variable that seeds it; may be empty.
  virtual const std::string& SeedEnv() const = 0;
  // The text seeding would store for an environment value, if any.
  virtual std::optional<std::string> SeedText(std::string_view env_value) const = 0;
};

// Flag words: "1 t y on yes true" and "0 f n no off false", trimmed, any case.
// The second member tells whether the text was a flag word.
std::pair<bool, bool> ParseBool(std::string_view s);

struct BoolSpec final : Seeder {
  std::string Key;
  std::string EnvVar;
  bool Default = false;

  BoolSpec() = default;
  BoolSpec(std::string key, std::string env, bool def) : Key(std::move(key)), EnvVar(std::move(env)), Default(def) {}

  std::string SettingKey() const override { return Key; }
  const std::string& SeedEnv() const override { return EnvVar; }
  base::Status Validate(bool) const { return base::Ok(); }
  bool Resolve(const base::Context& ctx, Getter* g) const;
  base::Status Seed(const base::Context& ctx, Store* store) const override;
  base::Status SeedValue(const base::Context& ctx, Store* store, bool value, std::string_view source) const;
  std::optional<std::string> SeedText(std::string_view env_value) const override;
};

struct IntSpec final : Seeder {
  std::string Key;
  std::string EnvVar;
  int64_t Default = 0;
  int64_t Min = 0;
  int64_t Max = 0;
  std::string Unit;
  // Reads seeds written in another notation; absent: plain decimal.
  std::function<std::optional<int64_t>(std::string_view)> SeedParse;

  std::string SettingKey() const override { return Key; }
  const std::string& SeedEnv() const override { return EnvVar; }
  // "<key> must be between <min> and <max> <unit>".
  base::Status Validate(int64_t v) const;
  // The number moved into the bounds, and whether it was moved.
  std::pair<int64_t, bool> Clamp(int64_t v) const;
  int64_t Resolve(const base::Context& ctx, Getter* g) const;
  base::Status Seed(const base::Context& ctx, Store* store) const override;
  base::Status SeedValue(const base::Context& ctx, Store* store, int64_t value, std::string_view source) const;
  std::optional<std::string> SeedText(std::string_view env_value) const override;
};

// A bounded number's spec.
IntSpec Bounded(std::string key, std::string env, int64_t def, int64_t min, int64_t max, std::string unit);

struct StringSpec final : Seeder {
  std::string Key;
  std::string EnvVar;
  std::string Default;
  // Absent: trim white space.
  std::function<std::string(std::string_view)> Normalize;
  // Absent: every text passes.
  std::function<base::Status(std::string_view)> Check;

  std::string SettingKey() const override { return Key; }
  const std::string& SeedEnv() const override { return EnvVar; }
  base::Result<std::string> Canonical(std::string_view v) const;
  base::Status Validate(std::string_view v) const;
  std::string Resolve(const base::Context& ctx, Getter* g) const;
  // The value in force and, when the stored text fails the check, that failure
  // (the value is then the normalised stored text).
  std::pair<std::string, std::optional<base::Error>> ResolveStrict(const base::Context& ctx, Getter* g) const;
  base::Status Seed(const base::Context& ctx, Store* store) const override;
  base::Status SeedValue(const base::Context& ctx, Store* store, std::string_view value) const;
  base::Status SeedValueFrom(const base::Context& ctx, Store* store, std::string_view value,
                             std::string_view source) const;
  std::optional<std::string> SeedText(std::string_view env_value) const override;
};

// A check passing only one of the allowed texts, byte for byte.
std::function<base::Status(std::string_view)> OneOf(std::vector<std::string> allowed);

struct Drift {
  std::string Key;
  std::string Source;
  bool operator==(const Drift&) const = default;
};

using Seeders = std::vector<const Seeder*>;

void SeedAll(const base::Context& ctx, Store* store, const Seeders& seeders);
std::vector<Drift> DriftOf(const base::Context& ctx, Getter* g, const Seeders& seeders);
std::vector<Drift> WarnDrift(const base::Context& ctx, Getter* g, const Seeders& seeders);
void WarnStoredWins(std::string_view key, std::string_view source);
// Replaces stored values from the environment; an empty key list means all.
std::vector<std::string> Reseed(const base::Context& ctx, Store* store, const std::vector<std::string>& keys,
                                const Seeders& seeders);

}  // namespace tavmo::dbsetting
