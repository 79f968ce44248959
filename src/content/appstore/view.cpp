#include "content/appstore/view.h"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "content/appstore/error.h"
#include "content/appstore/service.h"
#include "lib/json/json.h"

namespace tavmo::appstore {
namespace {

constexpr std::string_view kEveryone = "everyone";
constexpr std::string_view kRoles = "roles";
constexpr std::string_view kGroups = "groups";

// A refused setting: the code, the message and, for the answer's sentence,
// which rule it broke ("view") and the value it names.
base::Error viewRefusal(std::string_view code, std::string message, std::string_view rule, std::string_view name = {},
                        std::string_view value = {}) {
  Error e{std::string(code), std::move(message), {}};
  e.Detail["view"] = json::Dump(nlohmann::json(std::string(rule)));
  if (!name.empty()) e.Detail[std::string(name)] = json::Dump(nlohmann::json(std::string(value)));
  return StoreError(std::move(e));
}

std::string viewKey(std::string_view scope) { return std::string(kViewPrefix) + std::string(scope); }

}  // namespace

base::Status ViewSettings::Normalize(const std::vector<std::string>& trusted) {
  if (Audience.empty()) Audience = std::string(kEveryone);
  if (Audience != kEveryone && Audience != kRoles && Audience != kGroups) {
    return base::Fail(viewRefusal(kStoreInvalid, "audience is everyone, roles or groups", "audience"));
  }
  std::vector<std::string> stores;
  for (const std::string& s : Stores) {
    if (std::find(stores.begin(), stores.end(), s) != stores.end()) continue;
    if (std::find(trusted.begin(), trusted.end(), s) == trusted.end()) {
      return base::Fail(viewRefusal(kStoreTrustRequired,
                                    fmt::format("{} is not a trusted store: trust it first (Apps, Trusted stores)", s),
                                    "untrusted", "store", s));
    }
    stores.push_back(s);
  }
  std::set<std::string> roles;
  for (const std::string& raw : Roles) {
    std::string role(base::TrimSpace(raw));
    if (role != "admin" && role != "user" && role != "viewer") {
      return base::Fail(viewRefusal(kStoreInvalid,
                                    fmt::format("role {} is not one of admin, user, viewer", base::Quote(role)), "role",
                                    "role", role));
    }
    roles.insert(std::move(role));
  }
  std::set<int64_t> groups;
  for (int64_t g : Groups)
    if (g > 0) groups.insert(g);
  if (Enabled) {
    if (stores.empty()) {
      return base::Fail(viewRefusal(kStoreInvalid, "the store screen shows at least one trusted store", "no_store"));
    }
    if (Audience == kRoles && roles.empty()) {
      return base::Fail(viewRefusal(kStoreInvalid, "name at least one role, or show the screen to everyone", "no_role"));
    }
    if (Audience == kGroups && groups.empty()) {
      return base::Fail(
          viewRefusal(kStoreInvalid, "name at least one group, or show the screen to everyone", "no_group"));
    }
  }
  Stores = std::move(stores);
  Roles.assign(roles.begin(), roles.end());
  Groups.assign(groups.begin(), groups.end());
  return base::Ok();
}

bool ViewSettings::Allows(std::string_view role, const std::vector<int64_t>& groups) const {
  if (!Enabled || Stores.empty()) return false;
  if (Audience == kEveryone) return true;
  if (Audience == kRoles) return std::find(Roles.begin(), Roles.end(), role) != Roles.end();
  if (Audience == kGroups) {
    return std::any_of(groups.begin(), groups.end(),
                       [&](int64_t g) { return std::find(Groups.begin(), Groups.end(), g) != Groups.end(); });
  }
  return false;
}

bool Allows(const ViewSettings* settings, std::string_view role, const std::vector<int64_t>& groups) {
  return settings != nullptr && settings->Allows(role, groups);
}

void to_json(nlohmann::json& j, const ViewSettings& v) {
  j = nlohmann::json::object();
  j["enabled"] = v.Enabled;
  j["stores"] = v.Stores;
  j["audience"] = v.Audience;
  j["roles"] = v.Roles;
  j["groups"] = v.Groups;
  j["updated_at"] = base::FormatRFC3339(v.UpdatedAt);
  if (!v.UpdatedByName.empty()) j["updated_by_name"] = v.UpdatedByName;
}

void from_json(const nlohmann::json& j, ViewSettings& v) {
  if (!j.is_object()) throw json::DecodeError("store screen settings are not an object");
  v = ViewSettings{};
  auto get = [&](const char* key) -> const nlohmann::json* {
    auto it = j.find(key);
    return it == j.end() || it->is_null() ? nullptr : &*it;
  };
  if (auto* m = get("enabled")) v.Enabled = m->get<bool>();
  if (auto* m = get("stores")) v.Stores = m->get<std::vector<std::string>>();
  if (auto* m = get("audience")) v.Audience = m->get<std::string>();
  if (auto* m = get("roles")) v.Roles = m->get<std::vector<std::string>>();
  if (auto* m = get("groups")) v.Groups = m->get<std::vector<int64_t>>();
  if (auto* m = get("updated_at")) {
    auto t = base::ParseRFC3339(m->get<std::string>());
    if (!t) throw json::DecodeError("updated_at is not an RFC 3339 time");
    v.UpdatedAt = *t;
  }
  if (auto* m = get("updated_by_name")) v.UpdatedByName = m->get<std::string>();
}

base::Result<std::optional<ViewSettings>> Service::View(const base::Context& ctx, std::string_view scope) {
  std::optional<std::string> stored = TRY(opts.Store->GetAppStoreState(ctx, viewKey(scope)));
  if (!stored) return std::optional<ViewSettings>();
  auto parsed = json::Parse(base::TrimSpace(*stored));
  if (!parsed) return base::Fail(parsed.error());
  ViewSettings v;
  try {
    v = parsed->get<ViewSettings>();
  } catch (const std::exception& e) {
    return base::Fail(base::Error(std::string("json: ") + e.what()));
  }
  std::erase_if(v.Stores, [&](const std::string& s) { return TrustStatus(ctx, s).empty(); });
  return std::optional<ViewSettings>(std::move(v));
}

base::Result<std::map<std::string, ViewSettings>> Service::Views(const base::Context& ctx) {
  db::StringMap rows = TRY(opts.Store->ListAppStoreState(ctx, kViewPrefix));
  std::map<std::string, ViewSettings> out;
  for (const auto& [key, value] : rows) {
    std::string scope = key.substr(kViewPrefix.size());
    std::optional<ViewSettings> v = TRY(View(ctx, scope));
    if (v) out.emplace(std::move(scope), std::move(*v));
  }
  return out;
}

base::Result<ViewSettings> Service::SetView(const base::Context& ctx, std::string_view scope,
                                            std::optional<int64_t> user, std::string_view user_name,
                                            ViewSettings settings) {
  std::vector<TrustView> trusted = TRY(ListTrust(ctx));
  std::vector<std::string> origins;
  for (const TrustView& t : trusted) origins.push_back(t.Origin);
  TRY(settings.Normalize(origins));
  settings.UpdatedAt = opts.Now();
  settings.UpdatedByName = std::string(user_name);
  TRY(putJSON(ctx, viewKey(scope), nlohmann::json(settings)));
  audit(ctx, user, "app_store.view", "app_store", scope,
        {{"scope", std::string(scope)},
         {"enabled", settings.Enabled},
         {"stores", settings.Stores},
         {"audience", settings.Audience},
         {"roles", settings.Roles},
         {"groups", settings.Groups}});
  return settings;
}

}  // namespace tavmo::appstore
