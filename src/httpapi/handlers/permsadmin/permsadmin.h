// The role and permission administration endpoints: custom roles under
// /api/admin/roles (listing with their holders, creating, editing,
// previewing, deleting with a move of the holders), the permission
// catalogue and the defaults of the built-in roles user and viewer, the
// permission gaps of saved roles, one account's exceptions and roles, and
// every signed-in caller's own effective permissions.
//
// Administrators act freely within their tenant. A delegated administrator
// (a signed-in account holding "admin.users") may read everything here and
// change an account's exceptions and roles, but never hands out what it
// does not hold: that check runs before anything is written, so a refused
// call changes nothing. An API token never adds or takes away an
// administration key, in a role, an exception or a built-in default.
//
// Refusals are {"error": text} with the status given; a validation
// failure is 400 with the validator's sentence; a store failure 500 with
// its text.
//
// A PermissionsAdmin is built once at start and only read afterwards; its
// operations run on many request threads at once and keep nothing between
// requests.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "access/perm/gaps.h"
#include "access/permgap/permgap.h"
#include "base/context.h"
#include "catalogue/db/store_fwd.h"
#include "httpapi/handlers/kit/access.h"
#include "httpapi/routes/handler_set.h"
#include "lib/http/handler.h"
#include "lib/json/value.h"

namespace tavmo::handlers::permsadmin {

// A permission an app plug-in declares.
struct AppPermissionRow {
  std::string Key;             // app.<app>.<id>
  std::string App;             // the app's id
  tavmo::json::Value AppLabel;        // language code to text
  std::string ID;              // the permission's id within the app
  tavmo::json::Value Label;           // language code to text
  tavmo::json::Value Description;     // language code to text; null or {} when none
  std::string Default;         // "viewer", "user", anything else: administrators only
};
// The permissions the installed app plug-ins declare, in their order.
using AppPermissionsFunc = std::function<std::vector<AppPermissionRow>(const base::Context& ctx)>;

class PermissionsAdmin {
 public:
  std::shared_ptr<db::Store> Store;  // ListUsers confined to the request's tenant
  std::shared_ptr<kit::ACLResolver> ACL;
  AppPermissionsFunc AppPermissions;           // empty without an app plug-in registry
  std::shared_ptr<permgap::Notifier> Notify;  // null: gaps are recorded, nobody is told

  // Custom roles.
  void ListRules(http::ResponseWriter& w, http::Request& r) const;
  void CreateRule(http::ResponseWriter& w, http::Request& r) const;
  void UpdateRule(http::ResponseWriter& w, http::Request& r) const;
  void DeleteRule(http::ResponseWriter& w, http::Request& r) const;
  void PreviewRole(http::ResponseWriter& w, http::Request& r) const;

  // One account's permissions, and the caller's own.
  void MyPermissions(http::ResponseWriter& w, http::Request& r) const;
  void ListOverrides(http::ResponseWriter& w, http::Request& r) const;
  void GetUserPermissions(http::ResponseWriter& w, http::Request& r) const;
  void PutUserPermissions(http::ResponseWriter& w, http::Request& r) const;
  void GetUserRoles(http::ResponseWriter& w, http::Request& r) const;
  void PutUserRoles(http::ResponseWriter& w, http::Request& r) const;

  // The catalogue and the built-in roles' defaults.
  void Catalogue(http::ResponseWriter& w, http::Request& r) const;
  void GetDefaults(http::ResponseWriter& w, http::Request& r) const;
  void PutDefaults(http::ResponseWriter& w, http::Request& r) const;

  // Permission gaps.
  void ListGaps(http::ResponseWriter& w, http::Request& r) const;
  void RestoreGap(http::ResponseWriter& w, http::Request& r) const;
  void DismissGap(http::ResponseWriter& w, http::Request& r) const;

  // Records what a role save opened or closed and tells the administrators
  // about open gaps; reports nothing.
  void noteGapsSaved(const base::Context& ctx, const std::vector<perm::Gap>& before,
                     const std::vector<perm::Gap>& after, const std::vector<std::string>& shown) const;
  void announce(const base::Context& ctx) const;
};

// Registers every "PermissionsAdmin.<operation>" action above.
void RegisterPermissionsAdmin(routes::HandlerSet& set, std::shared_ptr<const PermissionsAdmin> admin);

}  // namespace tavmo::handlers::permsadmin
