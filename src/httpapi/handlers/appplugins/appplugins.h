// What the app plug-in endpoints of the file manager share before an app
// sees a file: the paths of a request resolved to one storage inside the
// caller's confinement root (and the answer when they cannot be), the
// folder an action's result lands in, the item an app's applies rule is
// tested against, and the app-defined user permissions ("app.<app>.<id>").
//
// Plain functions that keep no state; safe from any request task. Those
// that answer a refusal write the error envelope themselves and return
// false, after which the caller writes nothing more.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "access/perm/resolve.h"
#include "apps/runtime/jobs.h"
#include "backends/storage/storage.h"
#include "base/context.h"
#include "base/error.h"
#include "catalogue/db/areas/storages.h"
#include "catalogue/db/store_fwd.h"
#include "catalogue/model/files.h"
#include "content/appmanifest/applies.h"
#include "content/assoc/service.h"
#include "kit/pluginwire/messages.h"
#include "httpapi/handlers/kit/access.h"
#include "httpapi/handlers/kit/uploads.h"
#include "lib/http/handler.h"

namespace tavmo::handlers::fm {
class DownloadLift;
}  // namespace tavmo::handlers::fm

namespace tavmo::handlers::appplugins {

// The most paths one request hands an app.
inline constexpr size_t kMaxPaths = 500;

// A checked folder for an action's result: its storage and the folder
// inside it ("" for the storage's top).
struct outputFolder {
  model::Storage storage;
  std::string rel;
};

// The request's paths on one storage: its id and the cleaned
// storage-relative paths in request order, storage tops left out.
struct resolvedPaths {
  int64_t storage_id = 0;
  std::vector<std::string> rels;
};

// What the proofs read: the catalogue, the caller's access, the apps'
// actions, the storages' drivers and the download restrictions (none:
// nothing is restricted).
struct authoriser {
  db::Store* store = nullptr;
  kit::ACLResolver* acl = nullptr;
  const runtime::Jobs* jobs = nullptr;
  kit::StorageResolverFunc drivers;
  fm::DownloadLift* lifts = nullptr;
};

// What a proven run hands on: the action as resolved (the installed app,
// the manifest's action, the effective applies rule), the one storage,
// the inputs' paths and items in request order, the output the caller
// asked for and the checked folder of output mode "folder".
struct checked {
  runtime::ResolvedAction resolved;
  model::Storage storage;
  std::vector<std::string> rels;
  std::vector<appmanifest::Item> items;
  std::optional<pluginwire::Output> output;
  std::optional<outputFolder> dest;
};

// Proves that the caller may hand these paths to this action of this app
// and that its result may go where the action puts it, in this order:
//
//   1  paths resolved to one storage        writePathsRefused
//   2  at least one path below the top      400 paths_required
//   3  at most kMaxPaths                    400 too_many_paths (max)
//   4  the storage is the caller's tenant's 404 storage not found
//   5  every path inside the caller's root  403 permission_denied
//   6  the storage record                   404 storage not found
//   7  the action resolved                  403 permission_denied (admins
//                                           only) / 404 not_found
//   8  a hidden action started by its app   404 not_found (action_from_app)
//   9  the app permission it requires       appUserPermOK
//  10  the requested output mode known      400 bad_output_mode (mode)
//  11  "folder" offered, the folder checked 400 folder_not_offered /
//                                           checkOutputFolder
//  12  a writing run on a writable storage  409 read_only
//  13  the level needed (viewer, editor for writing runs, min_role)
//  14  a token holding "write" when needed  the token's refusal
//  15  the storage's driver                 503 storage_unavailable
//  16  the app's state keys, when its rule reads them
//  17  each path: the level through the app 403 permission_denied (name),
//      no download restriction lifted, nothing encrypted (403 encrypted),
//      present (404 not_found, path)
//  18  the items match the rule             422 not_applicable
//
// started_by_app: the action is named by a job an app's view returned.
// view_may_follow: a direct run without parameters, where an action with
// a view opens it first and the output is chosen later. None after a
// written refusal.
std::optional<checked> authorise(http::ResponseWriter& w, const http::Request& r, const authoriser& a,
                                 std::string_view app, std::string_view action, int64_t storage_id,
                                 const std::vector<std::string>& paths, bool started_by_app, bool view_may_follow,
                                 const pluginwire::Output* requested);

// Checks the folder "<storage>://<path>" a result is asked into: named by
// storage (400 bad_folder), inside the caller's root, on an enabled storage
// of the caller's tenant (404 folder not found), writable (409 read_only),
// a folder there (404), where the caller reaches the editor level through
// the app (403 permission_denied, app_folder_denied), passed by the write
// gate and outside encrypted folders (403 encrypted). None after a
// written refusal.
std::optional<outputFolder> checkOutputFolder(http::ResponseWriter& w, const http::Request& r, const authoriser& a,
                                              std::string_view folder, int64_t app_id);

// A path cleaned as the app endpoints read it: backslashes as slashes,
// "." and ".." resolved lexically below the top, no outer slashes ("" is
// the storage's top).
std::string cleanRel(std::string_view path);

// Resolves "<storage>://<path>" texts, or plain paths on storage_id, to
// one storage. Fails (writing nothing) with "outside this token's root"
// for a named path outside the caller's root, "unknown adapter: <name>",
// "sources span multiple adapters", or "storage_id or adapter-qualified
// paths are required". Plain paths given beside a storage id are tested
// against the root by the caller (fm::RootAllows).
base::Result<resolvedPaths> resolvePaths(const base::Context& ctx, db::StoragesStore* store, int64_t storage_id,
                                         const std::vector<std::string>& paths);
// Answers an error of resolvePaths: 403 outside the root, 400
// mixed_storages, unknown_storage (params name) or storage_required.
void writePathsRefused(http::ResponseWriter& w, const http::Request& r, const base::Error& err);

// Where an action's result lands: beside the input for "sibling" (the
// input's storage and folder), the chosen folder for "folder"; none for
// every other mode or without a chosen folder.
std::optional<std::pair<int64_t, std::string>> resultFolder(std::string_view mode, const outputFolder* folder,
                                                            int64_t storage_id, std::string_view rel);

// Whether the request's user has the role "admin".
bool isAdmin(const http::Request& r);
// The request's user id; 0 without a user.
int64_t callerID(const http::Request& r);

// The item of one input as the app's applies rule reads it: kind, lower
// -case extension and type of a file (a folder has neither), and the
// app's own state keys on it as the actor sees them (another person's
// personal keys dropped, the actor's own ending in "@me", the app's name
// and colon stripped, other apps' keys left out).
appmanifest::Item appItemOf(std::string_view rel, const std::vector<std::string>& state_keys, int64_t actor_id,
                            std::string_view app, const storage::Object& object);

// An app-defined user permission decided: its key "app.<app>.<id>",
// whether the caller holds it and where the decision came from.
struct permHeld {
  std::string key;
  bool held = false;
  perm::Source source;
};
// Decides the permission id of the app for the permission result with
// the entry's default (administrators, the person's override, the custom
// role, the built-in role, then the default); no result holds nothing.
permHeld appPermHeld(const perm::Result* perms, const runtime::Installed& app, std::string_view id,
                     std::string_view default_value);

// Whether the caller may use what requires the app's user permission id:
// passes for an empty id, no resolver or no app. Otherwise 403
// permission_denied for an id the manifest does not declare, 403 forbidden
// when the caller's permissions cannot be read, and 403 with
// {"error":"permission_denied","permission","source","message"} naming
// the permission's and the app's labels when it is not held.
bool appUserPermOK(http::ResponseWriter& w, const http::Request& r, kit::ACLResolver* acl,
                   const runtime::Installed* app, std::string_view id);

// Whether the app's view may open the file: passes without an
// association service, without a view, for a view not placed "viewer"
// and for an empty path; otherwise the administrator's switch for the
// handler "app:<app>/<view>" on the file's kind decides, and a handler
// switched off answers 403 handler_off (params ext).
bool openAllowed(http::ResponseWriter& w, const http::Request& r, const assoc::Service* associations,
                 const runtime::Installed& app, const pluginwire::View* view, std::string_view path);

// Drops a surface's request to open a file the caller may not follow: it
// stays only when its path names its storage, is one path below the top,
// lies inside the caller's root, on a storage of the caller's tenant,
// where the caller may at least view. Writes nothing.
void checkSurfaceOpen(const http::Request& r, const authoriser& a, pluginwire::Surface& surface);

// The person's default place for results: "<storage>://" of the first
// storage by id that is enabled, writable, no replica, reached by the
// person's tenant (and the request's, when it is a tenant's), where they
// may add files at the top acting for no app; empty without one.
std::string homeOf(const base::Context& ctx, db::Store* store, kit::ACLResolver* acl, const model::User* user);

}  // namespace tavmo::handlers::appplugins
