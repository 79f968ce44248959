#include "access/perm/apps.h"

#include <fmt/format.h>

#include "base/strings.h"
#include "lib/json/json.h"
#include "access/perm/conditions.h"
#include "access/perm/loader.h"
#include "access/perm/rolelists.h"
#include "catalogue/db/store.h"

namespace tavmo::perm {
namespace {

constexpr std::string_view kAppDefaultsKey = "permissions.app_defaults";

Source appSource(const char* kind) {
  Source s;
  s.Kind = kind;
  return s;
}

// "allow" -> 1, "deny" -> 0, anything else (or absent) -> -1.
int decision(const std::map<std::string, std::string>& m, std::string_view key) {
  auto it = m.find(std::string(key));
  if (it == m.end()) return -1;
  if (it->second == "allow") return 1;
  if (it->second == "deny") return 0;
  return -1;
}

}  // namespace

std::pair<bool, Source> Result::appDecide(std::string_view key, std::string_view def, bool exceptions) const {
  if (admin_) return {true, appSource(KindRole)};
  if (exceptions)
    if (int d = decision(overrides_, key); d >= 0) return {d == 1, appSource(KindOverride)};
  if (customRole_)
    if (int d = decision(customRole_->Settings.Apps, key); d >= 0) return {d == 1, ruleSource(*customRole_, KindRule)};
  if (int d = decision(builtinApps_, key); d >= 0) return {d == 1, appSource(KindBase)};
  bool held = (def == "user" && role_ == "user") || (def == "viewer" && (role_ == "user" || role_ == "viewer"));
  return {held, appSource(KindAppDefault)};
}

std::pair<bool, Source> Result::AppAllowed(std::string_view key, std::string_view def) const {
  return appDecide(key, def, true);
}
std::pair<bool, Source> Result::AppInherited(std::string_view key, std::string_view def) const {
  return appDecide(key, def, false);
}
std::pair<bool, Source> AppAllowed(const Result* r, std::string_view key, std::string_view def) {
  if (r == nullptr) return {false, Source{}};
  return r->AppAllowed(key, def);
}
std::pair<bool, Source> AppInherited(const Result* r, std::string_view key, std::string_view def) {
  if (r == nullptr) return {false, Source{}};
  return r->AppInherited(key, def);
}

std::vector<AppLevel> AppDefaultFor(std::string_view def) {
  std::vector<AppLevel> out;
  for (const char* level : {"viewer", "user", "admin"}) {
    Input in;
    in.Role = level;
    out.push_back({level, Resolve(in).AppAllowed(AppKey("any", "any"), def).first});
  }
  return out;
}

base::Status validateAppEffects(const std::map<std::string, std::string>& decisions) {
  for (const auto& [k, v] : decisions) {  // byte order
    if (!IsAppKey(k))
      return base::Fail(permInvalid(fmt::format("{} is not an app permission (app.<app>.<id>)", base::Quote(k))));
    if (v != "allow" && v != "deny")
      return base::Fail(permInvalid(fmt::format("{}: effect must be {} or {}, got {}", base::Quote(k),
                                                base::Quote("allow"), base::Quote("deny"), base::Quote(v))));
  }
  return base::Ok();
}

base::Status ValidateAppDecisions(const std::map<std::string, std::string>& decisions) {
  return validateAppEffects(decisions);
}

base::Result<AppDecisions> LoadAppDecisions(const base::Context& ctx, db::SettingsStore& store) {
  auto v = readSetting(ctx, store, kAppDefaultsKey);
  if (!v) return base::Fail(base::Wrap(v.error(), "perm: app decisions"));
  AppDecisions out;
  if (base::TrimSpace(*v).empty()) return out;
  auto j = json::Parse(*v);
  if (!j) return base::Fail(base::Wrap(j.error(), "perm: app decisions"));
  if (!j->is_object()) return base::Fail(base::Error("perm: app decisions: not a JSON object"));
  for (const auto& [role, m] : j->items()) {
    if (!m.is_object()) return base::Fail(base::Errorf("perm: app decisions: {}: not a JSON object", role));
    auto& into = out[role];
    for (const auto& [k, d] : m.items()) {
      if (!d.is_string()) return base::Fail(base::Errorf("perm: app decisions: {}: {}: not a text", role, k));
      into[k] = d.get<std::string>();
    }
  }
  return out;
}

base::Status SaveAppDecisions(const base::Context& ctx, db::Store& store, std::string_view role,
                              const std::map<std::string, std::string>& decisions) {
  if (role != "user" && role != "viewer")
    return base::Fail(permInvalid(fmt::format("role {} has no editable permissions", base::Quote(role))));
  TRY(validateAppEffects(decisions));
  // Both roles share one setting: read, change and write it in one
  // transaction so that concurrent saves cannot overwrite each other.
  TRY(store.WithTx(ctx, [&](const base::Context& tx) -> base::Status {
    AppDecisions all = TRY(LoadAppDecisions(tx, store));
    if (decisions.empty()) all.erase(std::string(role));
    else all[std::string(role)] = decisions;
    json::Json j = json::Json::object();
    for (const auto& [r, m] : all) j[r] = m;
    return store.UpsertSetting(tx, kAppDefaultsKey, json::Dump(j));
  }));
  Invalidate();
  return base::Ok();
}

}  // namespace tavmo::perm
