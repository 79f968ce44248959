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
#include "backends/storage/storage.h"
#include "base/context.h"
#include "base/error.h"
#include "catalogue/db/store.h"
#include "catalogue/model/files.h"
#include "content/appmanifest/applies.h"
#include "httpapi/handlers/kit/access.h"
#include "lib/http/handler.h"

namespace tavmo::runtime {
class Installed;
}  // namespace tavmo::runtime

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

}  // namespace tavmo::handlers::appplugins
