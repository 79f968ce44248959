// The driver registry (driver name -> factory of fresh, unconfigured
// drivers), the descriptor table the storage forms are drawn from, and
// the routines that read a storage configuration by key and aliases.
//
// Both tables have their own reader-writer lock and are safe for
// concurrent use; built-in drivers fill them at start, storage plug-ins
// come and go while the program runs. Registering an inconsistent
// built-in description stops the program.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "backends/storage/storage.h"
#include "lib/json/value.h"

namespace tavmo::storage {

using Factory = std::function<DriverPtr()>;

// FieldType values in use.
inline constexpr std::string_view FieldString = "string";
inline constexpr std::string_view FieldPassword = "password";
inline constexpr std::string_view FieldInt = "int";
inline constexpr std::string_view FieldBool = "bool";
inline constexpr std::string_view FieldSelect = "select";

struct SelectOption {
  std::string Value;
  std::string Label;
  std::string I18nKey;
};

struct SecurityOff {
  std::string Risk;
  std::string RiskI18nKey;
  bool WhenOff = false;
};

struct Field {
  std::string Key;
  std::string Type;
  std::string Label;
  std::string Help;
  std::string I18nKey;
  std::string HelpI18nKey;
  bool Required = false;
  bool Secret = false;
  std::optional<tavmo::json::Value> Default;
  std::string Placeholder;
  std::vector<SelectOption> Options;
  std::optional<int64_t> Min;
  std::optional<int64_t> Max;
  bool Monospace = false;
  bool Multiline = false;
  bool Advanced = false;
  bool Root = false;
  std::vector<std::string> Aliases;
  std::string Requires;
  std::optional<storage::SecurityOff> SecurityOff;
};

struct Descriptor {
  std::string Driver;
  std::string Label;
  std::string I18nKey;
  std::vector<storage::Field> Fields;
  storage::Capabilities Capabilities;
  bool WatchAgent = false;
  std::vector<storage::Field> ScanFields;
  std::vector<storage::Field> LazyFields;
  std::string DefaultSyncMode;

  // The field whose Key is key (aliases not consulted).
  std::optional<storage::Field> Field(std::string_view key) const;
  // The first field marked Root.
  std::optional<storage::Field> RootField() const;
  // Every key and alias, sorted.
  std::vector<std::string> Keys() const;
  // Required fields without a default that config lacks, in field order.
  std::vector<std::string> MissingRequired(const Config& config) const;
};

void to_json(nlohmann::ordered_json& j, const Field& v);
void to_json(nlohmann::ordered_json& j, const Descriptor& v);

// Registry. A duplicate name stops the program.
void Register(const std::string& name, Factory factory);
void Unregister(const std::string& name);
// A fresh instance; "storage: unknown driver %q" for an unknown name.
base::Result<DriverPtr> Get(std::string_view name);
std::vector<std::string> Names();

// Descriptors. An inconsistent descriptor stops the program.
void RegisterDescriptor(const Descriptor& d);
void UnregisterDescriptor(std::string_view driver);
std::optional<Descriptor> DescriptorFor(std::string_view driver);
// Every descriptor with capabilities, watch-agent flag and scan fields
// filled in, sorted by driver name.
std::vector<Descriptor> Descriptors();
// The checks RegisterDescriptor stops on, as an error (for plug-in layers
// that must refuse rather than stop).
base::Status CheckDescriptor(const Descriptor& d);

// A field with its label and help and their message keys
// "storages.fields.<name>" and "storages.fieldHelp.<name>".
storage::Field NewField(std::string key, std::string_view type, std::string label, std::string_view name,
                        std::string help);

// The certificate-check field shared by the drivers that speak TLS.
storage::Field InsecureSkipTLSVerifyField();
// The scan-exclusion field put in every listed descriptor.
storage::Field ScanExcludeField();
// The three fields of the lazy sync mode (a new list each call).
std::vector<storage::Field> LazyFields();

// Configuration values: the first of key and aliases that is present, not
// null and, when text, not blank.
const nlohmann::json* ConfigLookup(const Config& config, std::string_view key,
                                   const std::vector<std::string>& aliases = {});
std::string ConfigString(const Config& config, std::string_view key, const std::vector<std::string>& aliases = {});
// Integers, doubles (cut to the whole part) and decimal text.
std::optional<int64_t> ConfigInt(const nlohmann::json& value);

base::Status ValidateLazyConfig(const Config& config);

inline const base::Sentinel ErrRootPathForbidden{
    "ROOT_PATH_FORBIDDEN: storage prefix/path cannot be empty or root '/'; use a sub-folder like 'vesmora' or "
    "'data/files'"};
// Refuses a configuration whose root is the backend's own root.
base::Status ValidateNonRootPath(std::string_view driver, const Config& config);

}  // namespace tavmo::storage
