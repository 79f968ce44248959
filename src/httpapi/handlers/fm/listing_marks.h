// Marks that lists of nodes from many folders share (the search results,
// the starred, recent and tagged lists): app plug-in badges and the
// end-to-end encrypted folders the rows lie in.
//
// Free functions and per-request memos; safe from any thread as long as a
// memo stays with its request.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "catalogue/db/areas/app_plugins.h"
#include "catalogue/model/apps.h"
#include "content/e2e/e2e.h"
#include "content/e2e/marks.h"
#include "httpapi/handlers/kit/access.h"

namespace tavmo::handlers::fm {

struct AppBadge {
  std::optional<model::AppPluginLock> Lock;  // live locks only
  std::vector<std::string> State;            // the caller's view of the keys
};
// Per path (storage-relative, no outer "/"), the badge of each path that
// carries a live lock or state keys. Lookup failures give no badges.
std::map<std::string, AppBadge> AppBadgesFor(const base::Context& ctx, db::AppPluginsStore* store, int64_t storage_id,
                                             const std::vector<std::string>& paths);
// The same for paths whose node hashes (pathkey::Hash of "/" + the path)
// the caller already has, as a folder's catalogue rows carry them.
struct BadgeKey {
  std::string Rel;   // storage-relative, no outer "/"
  std::string Hash;  // its node hash
};
std::map<std::string, AppBadge> AppBadgesFor(const base::Context& ctx, db::AppPluginsStore* store, int64_t storage_id,
                                             const std::vector<BadgeKey>& keys);
// {"plugin", "plugin_label", "reason", "reason_text", "until"}: the app's
// label and the lock's reason as the registered lock words give them
// (kit::lockAppLabel, kit::lockReasonOf); absent members have no value.
nlohmann::ordered_json LockView(const model::AppPluginLock& lock);
// Keys as user sees them: "<key>@<user id>" becomes "<key>@me", other
// users' personal keys are dropped, the rest stay.
std::vector<std::string> PersonalStateKeys(const std::vector<std::string>& keys, int64_t user_id);

// The end-to-end encrypted folders and vaults a list meets, looked up
// once each (content/e2e's memo).
using E2ERoots = e2e::Marks;
// The vault lookup of a request's access sets, by storage (a storage
// without a set has no vaults).
e2e::VaultRootFunc VaultsOf(std::function<const kit::AccessSet*(int64_t storage_id)> set_of);
// The vault lookup of the storages' live-lock sets, each loaded once.
e2e::VaultRootFunc VaultsOf(std::shared_ptr<kit::ACLResolver> acl);

// "locked", "lock" and "app_state" on the entries of one storage whose
// paths an app holds; a locked entry's "perm" drops to "viewer".
void annotateAppBadges(const base::Context& ctx, db::AppPluginsStore* store, int64_t storage_id,
                       std::vector<nlohmann::json>& entries);
// "e2e_root" and "encrypted" on the entries of one storage.
void annotateRowsE2e(const base::Context& ctx, E2ERoots& roots, int64_t storage_id, std::string_view storage_name,
                     std::vector<nlohmann::json>& entries);

// The folder part of a storage-relative path ("" at the top).
std::string ParentRel(std::string_view rel);

}  // namespace tavmo::handlers::fm
