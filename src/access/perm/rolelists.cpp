#include "access/perm/rolelists.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/strings.h"
#include "catalogue/db/not_found.h"
#include "lib/json/json.h"
#include "access/perm/conditions.h"
#include "access/perm/loader.h"
#include "catalogue/db/store.h"

namespace tavmo::perm {

const std::vector<builtinRole>& builtinRoles() {
  static const std::vector<builtinRole> rows = {
      {"permissions.defaults", "user", roleHoldable()},
      {"permissions.viewer_defaults", "viewer", viewerHoldable()},
  };
  return rows;
}

namespace {

base::Error noEditablePermissions(std::string_view role) {
  return permInvalid(fmt::format("role {} has no editable permissions", base::Quote(role)));
}

}  // namespace

base::Result<std::string> builtinSetting(std::string_view role) {
  for (const auto& b : builtinRoles())
    if (b.Role == role) return b.Setting;
  return base::Fail(noEditablePermissions(role));
}

base::Result<std::string> readSetting(const base::Context& ctx, db::SettingsStore& store, std::string_view key) {
  auto v = store.GetSetting(ctx, key);
  if (!v) {
    if (db::IsNotFound(v.error())) return std::string();
    return base::Fail(v.error());
  }
  return std::move(*v);
}

base::Result<std::vector<std::string>> decodeKeyList(std::string_view value) {
  auto j = json::Parse(value);
  if (!j) return base::Fail(j.error());
  if (!j->is_array()) return base::Fail("not a JSON array of texts");
  std::vector<std::string> out;
  out.reserve(j->size());
  for (const auto& e : *j) {
    if (!e.is_string()) return base::Fail("not a JSON array of texts");
    out.push_back(e.get<std::string>());
  }
  return out;
}

std::string encodeKeyList(const std::vector<std::string>& keys) { return json::Dump(json::Json(keys)); }

base::Result<std::optional<std::vector<std::string>>> storedList(const base::Context& ctx, db::SettingsStore& store,
                                                                 std::string_view key) {
  auto v = readSetting(ctx, store, key);
  if (!v) return base::Fail(base::Wrap(v.error(), key));
  if (v->empty()) return std::optional<std::vector<std::string>>();
  auto list = decodeKeyList(*v);
  if (!list) return base::Fail(base::Wrap(list.error(), key));
  return std::optional<std::vector<std::string>>(std::move(*list));
}

base::Result<Set> LoadDefaults(const base::Context& ctx, db::SettingsStore& store) {
  auto list = storedList(ctx, store, "permissions.defaults");
  if (!list) return base::Fail(base::Wrap(list.error(), "perm: defaults"));
  if (!*list) return nonAdminSet();
  return FromStrings(**list).Without("admin.full");
}

base::Result<Set> LoadRoleBase(const base::Context& ctx, db::SettingsStore& store, std::string_view role) {
  if (role == "user") return LoadDefaults(ctx, store);
  if (role != "viewer") return base::Fail(noEditablePermissions(role));
  auto list = storedList(ctx, store, "permissions.viewer_defaults");
  if (!list) return base::Fail(base::Wrap(list.error(), "perm: viewer defaults"));
  if (!*list) return nonAdminSet() & viewerHoldable();
  return FromStrings(**list) & viewerHoldable();
}

base::Status ValidateRoleBase(std::string_view role, Set set) {
  if (role == "user") {
    if (set.Has("admin.full"))
      return base::Fail(permInvalid(fmt::format("{} follows the account role and cannot be a default",
                                                base::Quote("admin.full"))));
    return base::Ok();
  }
  if (role == "viewer") {
    Set bad = set & ~viewerHoldable();
    if (!bad.Empty()) return base::Fail(permInvalid(fmt::format("a viewer can never hold [{}]", base::Join(bad.Strings(), " "))));
    return base::Ok();
  }
  return base::Fail(noEditablePermissions(role));
}

base::Status SaveRoleBase(const base::Context& ctx, db::Store& store, std::string_view role, Set set) {
  TRY(ValidateRoleBase(role, set));
  return saveBuiltinList(ctx, store, role, set);
}

base::Status saveBuiltinList(const base::Context& ctx, db::Store& store, std::string_view role, Set set) {
  std::string key = TRY(builtinSetting(role));
  // Read and write in one transaction so that concurrent saves of the same
  // list cannot drop each other's foreign keys.
  TRY(store.WithTx(ctx, [&](const base::Context& tx) -> base::Status {
    auto stored = TRY(storedList(tx, store, key));
    std::vector<std::string> list = set.Strings();
    if (stored)
      for (auto& k : ForeignKeys(*stored)) list.push_back(std::move(k));
    return store.UpsertSetting(tx, key, encodeKeyList(list));
  }));
  Invalidate();
  return base::Ok();
}

base::Result<std::vector<std::string>> StoredForeign(const base::Context& ctx, db::SettingsStore& store,
                                                     std::string_view role) {
  std::string key = TRY(builtinSetting(role));
  auto stored = TRY(storedList(ctx, store, key));
  if (!stored) return std::vector<std::string>();
  return ForeignKeys(*stored);
}

bool Foreign(std::string_view key) { return !IsAppKey(key) && !Known(key); }

std::vector<std::string> ForeignKeys(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  for (const auto& k : list)
    if (Foreign(k) && std::find(out.begin(), out.end(), k) == out.end()) out.push_back(k);
  return out;
}

std::optional<Effects> ForeignEffects(const std::optional<Effects>& effects) {
  if (!effects) return std::nullopt;
  Effects out;
  for (const auto& [k, v] : *effects)
    if (Foreign(k)) out.emplace(k, v);
  if (out.empty()) return std::nullopt;
  return out;
}

Effects WithoutForeign(const std::optional<Effects>& effects) {
  Effects out;
  if (!effects) return out;
  for (const auto& [k, v] : *effects)
    if (!Foreign(k)) out.emplace(k, v);
  return out;
}

std::optional<Effects> KeepForeignEffects(std::optional<Effects> edited, const std::optional<Effects>& previous) {
  auto keep = ForeignEffects(previous);
  if (!keep) return edited;
  if (!edited) edited.emplace();
  for (const auto& [k, v] : *keep) (*edited)[k] = v;
  return edited;
}

base::Status validateEffects(const Effects& effects, const std::function<bool(std::string_view)>& foreign) {
  auto badEffect = [](const std::string& k, const std::string& v) {
    return permInvalid(fmt::format("{}: effect must be {} or {}, got {}", base::Quote(k), base::Quote("allow"),
                                   base::Quote("deny"), base::Quote(v)));
  };
  for (const auto& [k, v] : effects) {  // byte order
    if (IsAppKey(k)) {
      if (v != "allow" && v != "deny") return base::Fail(badEffect(k, v));
      continue;
    }
    auto [d, known] = Lookup(k);
    if (known) {
      if (d.RoleOnly)
        return base::Fail(permInvalid(fmt::format("{} follows the account role and cannot be set", base::Quote(k))));
      if (v != "allow" && v != "deny") return base::Fail(badEffect(k, v));
      continue;
    }
    if (!foreign || !foreign(k)) return base::Fail(permInvalid(fmt::format("unknown permission {}", base::Quote(k))));
  }
  return base::Ok();
}

base::Status ValidateEffectsEdit(const std::optional<Effects>& edited, const std::optional<Effects>& previous) {
  if (!edited) return base::Ok();
  return validateEffects(*edited, [&](std::string_view k) {
    return previous && previous->count(std::string(k)) > 0;
  });
}

}  // namespace tavmo::perm
