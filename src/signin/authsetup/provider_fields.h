// Stored settings of the sign-in providers an administrator configures:
// the fixed field table of each kind, the stored state of one provider
// (Stored), and the operations that read, merge, save and turn stored
// values into the configuration a driver is built from.
//
// The first provider of each kind keeps its values in settings under
// "auth.<kind>.<field>"; further instances keep the same text forms in
// their instance row (provider_instances.h). Secrets are stored sealed by
// the secret box. The field table is immutable; everything here is a plain
// function over values and the store and safe from any thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "catalogue/db/areas/settings.h"
#include "kit/secretbox/secretbox.h"
#include "lib/json/value.h"

namespace tavmo::authsetup {

struct Options;

// "text", "secret", "bool" or "multiline".
using FieldKind = std::string;

struct Field {
  std::string Key;
  FieldKind Kind;
  bool Required = false;
  std::string Default;
  bool SecurityOff = false;
};
void to_json(nlohmann::json& j, const Field& f);
void to_json(nlohmann::ordered_json& j, const Field& f);

// The kinds the administration page has one first provider of, in order.
const std::vector<std::string>& PageKinds();
// The fields of a canonical kind in table order; empty for other kinds.
const std::vector<Field>& FieldsOf(std::string_view kind);
// The field of a kind, or nullptr.
const Field* FieldOf(std::string_view kind, std::string_view key);

struct Stored {
  std::string Name;
  bool Enabled = false;
  bool Legacy = false;
  std::map<std::string, std::string> Values;
  bool Exists = false;
};

inline const base::Sentinel ErrSecretKeyRequired{
    "a client secret or bind password is stored sealed, and that needs TAVMO_SECRET_KEY"};

inline constexpr std::string_view kSchemaSetting = "auth.providers.schema";

bool truthy(std::string_view s);
// The text form of a decoded JSON value.
std::string stringify(const nlohmann::json& v);

// The stored state of every page provider, by kind.
base::Result<std::map<std::string, Stored>> LoadStored(const base::Context& ctx, db::SettingsStore& store);

struct MergeResult {
  Stored Next;
  std::vector<std::string> Changed;  // ascending byte order
};
// cur with patch applied; writes nothing.
base::Result<MergeResult> Merge(const Stored& cur, std::optional<bool> enabled, const nlohmann::json& patch,
                                const secretbox::Box* box);
base::Status Save(const base::Context& ctx, db::SettingsStore& store, const Stored& s);

struct DriverSettings {
  tavmo::json::Value Config = tavmo::json::Value::Object();
  bool Directory = false;  // also checks passwords on the file protocols
};
base::Result<DriverSettings> DriverConfig(const Stored& s, const secretbox::Box* box, const Options& opts);
base::Result<DriverSettings> DraftConfig(const Stored& s, const nlohmann::json& unsaved, const secretbox::Box* box,
                                         const Options& opts);

base::Status UpgradeLegacy(const base::Context& ctx, db::SettingsStore& store, const secretbox::Box* box,
                           const base::Logger& log);

// The typed form of a values map for the address rules.
nlohmann::json ruleMap(std::string_view kind, const std::map<std::string, std::string>& values);
// Refuses when an unchanged stored secret would follow a changed address.
base::Status secretMoved(const Stored& cur, const std::map<std::string, std::string>& next);

}  // namespace tavmo::authsetup
