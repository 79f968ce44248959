// The editable lists of the built-in roles and foreign permission keys.
//
// A foreign key is any text standing where a permission key belongs that is
// neither a catalogue key nor an app plug-in key; it is never granted or
// tested, but edits carry it over unchanged.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "catalogue/db/areas/settings.h"
#include "catalogue/db/store_fwd.h"
#include "access/perm/catalogue.h"

namespace tavmo::perm {

using Effects = std::map<std::string, std::string>;

struct builtinRole {
  std::string Setting;
  std::string Role;
  Set Holdable;
};
const std::vector<builtinRole>& builtinRoles();

// The setting holding a built-in role's list.
base::Result<std::string> builtinSetting(std::string_view role);

// A setting's value; "" for a missing row.
base::Result<std::string> readSetting(const base::Context& ctx, db::SettingsStore& store, std::string_view key);
// A JSON array of texts.
base::Result<std::vector<std::string>> decodeKeyList(std::string_view value);
std::string encodeKeyList(const std::vector<std::string>& keys);
// The stored list under key; none when the row is missing or empty.
base::Result<std::optional<std::vector<std::string>>> storedList(const base::Context& ctx, db::SettingsStore& store,
                                                                 std::string_view key);

base::Result<Set> LoadDefaults(const base::Context& ctx, db::SettingsStore& store);
base::Result<Set> LoadRoleBase(const base::Context& ctx, db::SettingsStore& store, std::string_view role);
base::Status ValidateRoleBase(std::string_view role, Set set);
base::Status SaveRoleBase(const base::Context& ctx, db::Store& store, std::string_view role, Set set);
base::Status saveBuiltinList(const base::Context& ctx, db::Store& store, std::string_view role, Set set);
base::Result<std::vector<std::string>> StoredForeign(const base::Context& ctx, db::SettingsStore& store,
                                                     std::string_view role);

bool Foreign(std::string_view key);
std::vector<std::string> ForeignKeys(const std::vector<std::string>& list);
std::optional<Effects> ForeignEffects(const std::optional<Effects>& effects);
Effects WithoutForeign(const std::optional<Effects>& effects);
std::optional<Effects> KeepForeignEffects(std::optional<Effects> edited, const std::optional<Effects>& previous);

// Accepts a foreign key only when it passes foreign (none: never).
base::Status validateEffects(const Effects& effects, const std::function<bool(std::string_view)>& foreign);
base::Status ValidateEffectsEdit(const std::optional<Effects>& edited, const std::optional<Effects>& previous);

}  // namespace tavmo::perm
