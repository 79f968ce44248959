// The guards handlers run before they act: entry availability, the
// caller's access level, confinement roots, permissions, app locks and
// live catalogue names. Refusing guards write the answer themselves and
// return true (refused); testing guards return a verdict.
//
// Guards share nothing but the per-request memo of aclByName; the app-lock
// hooks are read atomically.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "web/api/guards.h"
#include "base/context.h"
#include "base/error.h"
#include "catalogue/db/store.h"
#include "web/handlers/fm/manager_access.h"
#include "lib/http/handler.h"
#include "catalogue/model/apps.h"
#include "catalogue/model/files.h"
#include "kit/tenant/tenant.h"

namespace tavmo::handlers {

inline const base::Sentinel kErrEntryUnavailable{"entry unavailable"};

// An entry (or a folder above it) the sync could not confirm.
struct entryUnavailableError {
  std::string path;  // "<storage>://<inner path>"
  std::string reason;
  std::string Error() const;
  base::Error AsError() const;
};

// ---- availability -----------------------------------------------------------
std::optional<entryUnavailableError> unavailableIn(const base::Context& ctx, db::NodesStore* store,
                                                   const model::Storage* st, std::string_view path);
bool refuseUnavailable(http::ResponseWriter& w, const http::Request& r, db::NodesStore* store,
                       const model::Storage* st, std::string_view path);
bool refuseUnavailableID(http::ResponseWriter& w, const http::Request& r, db::Store* store, int64_t storage_id,
                         std::string_view path);
bool refuseUnavailableNode(http::ResponseWriter& w, const http::Request& r, db::NodesStore* store,
                           const model::Storage* st, const model::Node* node);
bool linkTargetUnavailable(const base::Context& ctx, db::NodesStore* store, int64_t storage_id, std::string_view path);

// ---- access ------------------------------------------------------------------
// Per-request memo of access sets by storage name.
struct aclByName {
  base::Context ctx;
  ACLResolver* resolver = nullptr;
  db::Store* store = nullptr;
  std::map<std::string, SetPtr, std::less<>> sets;
  bool allow(std::string_view storage_name, std::string_view path, int level);
};
bool aclAllowID(const base::Context& ctx, ACLResolver* resolver, db::Store* store, int64_t storage_id,
                std::string_view path, int level);
bool aclAllowForPlugin(const base::Context& ctx, ACLResolver* resolver, db::Store* store, int64_t storage_id,
                       std::string_view path, int level, int64_t plugin_id);
bool aclAllowForPluginAs(const base::Context& ctx, ACLResolver* resolver, db::Store* store, const model::User* user,
                         int64_t storage_id, std::string_view path, int level, int64_t plugin_id);

// ---- app locks ---------------------------------------------------------------
// Hooks the app registry installs: a plug-in's label by language and a
// lock's reason by language.
using LockLabelFunc = std::function<std::map<std::string, std::string>(const model::AppPluginLock&)>;
void setLockHooks(LockLabelFunc label, LockLabelFunc reason);
std::string readerClock(const http::Request& r, base::Time t);
std::string lockedMessage(const http::Request& r, const model::AppPluginLock& lock);
void lockedAnswer(http::ResponseWriter& w, const http::Request& r, const model::AppPluginLock& lock,
                  std::string_view requested);

// ---- confinement --------------------------------------------------------------
// Installs where the caller's root is read (once, at start); the default
// reads the context value of WithConfineRoot.
void setCallerRootSource(CallerRootFunc f);
std::optional<ConfineRoot> CallerRoot(const base::Context& ctx);
bool rootAllows(const base::Context& ctx, db::StoragesStore* store, int64_t storage_id, std::string_view path);
bool rootAllowsNamed(const base::Context& ctx, std::string_view storage_name, std::string_view path);
bool rootAllowsIn(const base::Context& ctx, const model::Storage* st, std::string_view path);
void refuseOutsideRoot(http::ResponseWriter& w, const http::Request* r);
std::string confinedPath(const base::Context& ctx, std::string_view client_path);
std::string rootStorageName(const base::Context& ctx, db::StoragesStore* store, int64_t storage_id);
std::vector<model::Node> confineNodesToRoot(const base::Context& ctx, db::StoragesStore* store,
                                            std::vector<model::Node> nodes);
bool rootNodeAllowed(http::ResponseWriter& w, const http::Request& r, db::Store* store, int64_t node_id);
// Rewrites a JSON body so its paths lie inside a root; errors are "bad
// json", "request body too large" or "path outside confined root". The
// confinement package installs it.
using ConfineBodyFunc = std::function<base::Result<std::string>(const ConfineRoot&, std::string_view body)>;
void setConfineBody(ConfineBodyFunc f);
// The body read through limit, confined when the caller has a root; false
// after a written refusal.
std::pair<std::string, bool> confinedBody(http::ResponseWriter& w, http::Request& r, int64_t limit);

// The tenant scope of a request that is not the platform's own tenant.
std::optional<tenant::Scope> confinedScope(const base::Context& ctx);

// ---- permissions -------------------------------------------------------------
bool requirePerm(http::ResponseWriter& w, const http::Request& r, ACLResolver* resolver, std::string_view key);
bool callerCan(const base::Context& ctx, ACLResolver* resolver, std::string_view key);
http::Middleware RequirePermission(std::shared_ptr<ACLResolver> resolver, std::string key);
// The route guards with RequirePermission answered by the guard above over
// resolver; every other guard is base's.
std::shared_ptr<api::Guards> WithPermissionGuard(std::shared_ptr<api::Guards> base,
                                                 std::shared_ptr<ACLResolver> resolver);
// The set's verdict for key at path; writes 403 {"error": message}.
bool requireCan(http::ResponseWriter& w, const http::Request& r, const AccessSet* set, std::string_view path,
                std::string_view key, std::string_view message);
bool aclCanID(const base::Context& ctx, ACLResolver* resolver, db::Store* store, int64_t storage_id,
              std::string_view path, std::string_view key);

// ---- names -------------------------------------------------------------------
// The catalogue form of a path: "/" + cleaned path ("/" for the root).
std::string normalizeDBPath(std::string_view path);
// A test of whether a live row holds a path; none without a lookup.
using NameTaken = std::function<bool(std::string_view path)>;
std::optional<NameTaken> liveRowTaken(const base::Context& ctx, db::NodesStore* store, int64_t storage_id);

}  // namespace tavmo::handlers
