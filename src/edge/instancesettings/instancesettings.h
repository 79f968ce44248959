// Instance settings: the few configuration values an administrator changes
// at run time, kept in the catalogue's settings table.
//
// A fixed table binds each setting to one configuration field and one typed
// setting. Boot seeds the catalogue from the configuration, warns where the
// two disagree and overlays the stored values onto the configuration. Items
// lists them for the administration view, Write stores changes (and calls a
// live applier where one is registered), Reseed copies the configuration in
// again. All functions are safe for concurrent use.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "edge/config/config.h"
#include "edge/dbsetting/dbsetting.h"

namespace tavmo::instancesettings {

using Json = nlohmann::json;

struct Setting {
  std::string Key;
  std::string Group;  // general identity protection connections apps notifications webhooks
  std::string Kind;   // int bool language origins
  std::string EnvVar;
  std::string ConfigKey;
  std::string Unit;
  bool Restart = true;
  bool SecurityOff = false;
  std::variant<dbsetting::IntSpec, dbsetting::BoolSpec, dbsetting::StringSpec> Spec;
  // The configuration's value in this setting's unit and type, and whether
  // the configuration says something (a usable value other than the default).
  std::function<std::pair<Json, bool>(const config::Config&)> fromConfig;
  std::function<void(config::Config&, const Json&)> toConfig;

  // The value in force from the catalogue.
  Json Resolve(const base::Context& ctx, dbsetting::Getter* g) const;
  // The stored text and typed value of a written raw value, or a FieldError.
  base::Result<std::pair<std::string, Json>> Canonical(const Json& raw) const;
  // The default in this setting's JSON type.
  Json DefaultValue() const;
};

// A refused written value; its error text is "<key>: <English>".
struct FieldError {
  std::string Key;
  std::string Code;  // unknown type range origin language
  std::string English;
  std::optional<int64_t> Min, Max;
  std::string Entry;
};

// "apps.e2e_plaintext": apps may open files of encrypted folders in the
// browser that unlocked them (on unless an administrator turns it off). A
// row of the table, and the one definition its seed and readers share.
const dbsetting::BoolSpec& AppsE2EPlaintext();

const std::vector<Setting>& Table();
const Setting* Find(std::string_view key);

void Boot(const base::Context& ctx, dbsetting::Store* store, config::Config& cfg);
std::vector<dbsetting::Drift> Drifts(const base::Context& ctx, dbsetting::Getter* g, const config::Config& cfg);
// All rows, or only those of group when it is not empty; JSON objects with
// the members of the administration view.
std::vector<nlohmann::ordered_json> Items(const base::Context& ctx, dbsetting::Getter* g, std::string_view group = "");

struct WriteResult {
  std::vector<std::string> Keys;  // stored, in order
  base::Status Err;
};
// Validates every member first (the first refusal stores nothing), then
// stores them in order and calls live appliers.
WriteResult Write(const base::Context& ctx, dbsetting::Store* store,
                  const std::vector<std::pair<std::string, Json>>& values);
WriteResult Reseed(const base::Context& ctx, dbsetting::Store* store, const config::Config& cfg,
                   const std::vector<std::string>& keys);

using Applier = std::function<void(const base::Context&, const Json&)>;
void SetLive(const std::string& key, Applier fn);

}  // namespace tavmo::instancesettings
