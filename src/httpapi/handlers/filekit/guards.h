// The guards every file handler family shares (the file manager, shares,
// uploads, archives, versions, trash, ...): entry availability, the
// caller's access level, confinement roots and live catalogue names (the
// permission, tenant and write-gate guards are the handler kit's).
// Refusing guards write the answer themselves and return true (refused);
// testing guards return a verdict.
//
// Guards share nothing but the per-request memo of ACLByName.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "catalogue/db/areas/nodes.h"
#include "catalogue/db/areas/storages.h"
#include "catalogue/db/store_fwd.h"
#include "httpapi/handlers/filekit/confine_root.h"
#include "httpapi/handlers/kit/names.h"
#include "httpapi/handlers/kit/perm_guards.h"
#include "httpapi/handlers/kit/route_guards.h"
#include "httpapi/handlers/kit/tenant_gates.h"
#include "httpapi/handlers/kit/write_gate.h"
#include "lib/http/handler.h"
#include "catalogue/model/apps.h"
#include "catalogue/model/files.h"
#include "kit/tenant/tenant.h"

namespace tavmo::handlers::filekit {

inline const base::Sentinel kErrEntryUnavailable{"entry unavailable"};

// An entry (or a folder above it) the sync could not confirm.
struct EntryUnavailableError {
  std::string path;  // "<storage>://<inner path>"
  std::string reason;
  std::string Error() const;
  base::Error AsError() const;
};

// ---- availability -----------------------------------------------------------
std::optional<EntryUnavailableError> UnavailableIn(const base::Context& ctx, db::NodesStore* store,
                                                   const model::Storage* st, std::string_view path);
bool refuseUnavailable(http::ResponseWriter& w, const http::Request& r, db::NodesStore* store,
                       const model::Storage* st, std::string_view path);
bool RefuseUnavailableID(http::ResponseWriter& w, const http::Request& r, db::Store* store, int64_t storage_id,
                         std::string_view path);
bool RefuseUnavailableNode(http::ResponseWriter& w, const http::Request& r, db::NodesStore* store,
                           const model::Storage* st, const model::Node* node);
bool LinkTargetUnavailable(const base::Context& ctx, db::NodesStore* store, int64_t storage_id, std::string_view path);

// ---- access ------------------------------------------------------------------
// Per-request memo of access sets by storage name.
struct ACLByName {
  base::Context ctx;
  kit::ACLResolver* resolver = nullptr;
  db::Store* store = nullptr;
  std::map<std::string, kit::SetPtr, std::less<>> sets;
  bool allow(std::string_view storage_name, std::string_view path, int level);
};
bool ACLAllowID(const base::Context& ctx, kit::ACLResolver* resolver, db::Store* store, int64_t storage_id,
                std::string_view path, int level);
bool aclAllowForPlugin(const base::Context& ctx, kit::ACLResolver* resolver, db::Store* store, int64_t storage_id,
                       std::string_view path, int level, int64_t plugin_id);
bool ACLAllowForPluginAs(const base::Context& ctx, kit::ACLResolver* resolver, db::Store* store, const model::User* user,
                         int64_t storage_id, std::string_view path, int level, int64_t plugin_id);

// ---- confinement --------------------------------------------------------------
// Installs where the caller's root is read (once, at start); the default
// reads the context value of WithConfineRoot.
void setCallerRootSource(CallerRootFunc f);
std::optional<ConfineRoot> CallerRoot(const base::Context& ctx);
bool RootAllows(const base::Context& ctx, db::StoragesStore* store, int64_t storage_id, std::string_view path);
bool rootAllowsNamed(const base::Context& ctx, std::string_view storage_name, std::string_view path);
bool RootAllowsIn(const base::Context& ctx, const model::Storage* st, std::string_view path);
void refuseOutsideRoot(http::ResponseWriter& w, const http::Request* r);
std::string confinedPath(const base::Context& ctx, std::string_view client_path);
std::string RootStorageName(const base::Context& ctx, db::StoragesStore* store, int64_t storage_id);
std::vector<model::Node> ConfineNodesToRoot(const base::Context& ctx, db::StoragesStore* store,
                                            std::vector<model::Node> nodes);
bool RootNodeAllowed(http::ResponseWriter& w, const http::Request& r, db::Store* store, int64_t node_id);
// Rewrites a JSON body so its paths lie inside a root; errors are "bad
// json", "request body too large" or "path outside confined root". The
// confinement package installs it.
using ConfineBodyFunc = std::function<base::Result<std::string>(const ConfineRoot&, std::string_view body)>;
void setConfineBody(ConfineBodyFunc f);
// The body read through limit, confined when the caller has a root; false
// after a written refusal.
std::pair<std::string, bool> ConfinedBody(http::ResponseWriter& w, http::Request& r, int64_t limit);

}  // namespace tavmo::handlers::filekit
