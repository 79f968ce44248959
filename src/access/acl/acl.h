// The per-storage access set: what one account may see and do at any path
// of one storage.
//
// A Resolver gathers, once per request and storage, everything the answer
// depends on (role ceiling, resolved permissions, path grants, live app
// plug-in folder locks, the vault lookup) into a Set; the Set then answers
// level, visibility and permission questions in memory. A Resolver's fields
// are set before serving and only read afterwards; a Set is built and used
// by one request and never changes. Every question put to an empty set, or
// to a set without an account or without a permission result, is refused.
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

#include "base/context.h"
#include "base/error.h"
#include "catalogue/db/areas/access.h"
#include "catalogue/db/change_watch.h"
#include "catalogue/db/store_fwd.h"
#include "catalogue/model/accounts.h"
#include "catalogue/model/apps.h"
#include "catalogue/model/files.h"
#include "access/perm/loader.h"
#include "access/perm/resolve.h"
#include "access/writegate/writegate.h"
#include "backends/storage/storage.h"

namespace tavmo::acl {

// An account's access level on a storage, ordered.
enum Level : int { LevelNone = 0, LevelViewer = 1, LevelEditor = 2, LevelOwner = 3 };

// "none", "viewer", "editor", "owner"; any value other than 1 to 3 is "none".
std::string String(Level l);
// The level a grant's text names; any other text is LevelNone.
Level GrantLevel(std::string_view text);

// The level a permission key needs on a path; LevelNone for keys the
// permission layer alone decides.
Level NeededLevel(std::string_view key);
// Whether a blocked file type holds the key back (creating, changing,
// renaming and moving files).
bool HeldBackByExtension(std::string_view key);

// The storage-relative path cleaned: dot segments resolved (never above the
// root), repeated slashes folded, outer slashes trimmed; the root is "".
std::string CleanRel(std::string_view path);

// Finds the end-to-end vault that holds a cleaned path.
class VaultFinder {
 public:
  virtual ~VaultFinder() = default;
  // The vault's root path and whether there is one.
  virtual std::pair<std::string, bool> VaultRoot(const base::Context& ctx, int64_t storage_id,
                                                 std::string_view path) = 0;
};

// The grants that apply to user on the storage: its own, then those of its
// groups (a tenant's group counts only for accounts of that tenant).
base::Result<std::vector<model::FileGrant>> UserGrants(const base::Context& ctx, db::AccessStore& store,
                                                       int64_t storage_id, const model::User& user);

// Where a path of a set's storage really leads once its links are
// followed (linkscope::Of over the storage's driver).
using ReachFunc = std::function<base::Result<storage::Reach>(std::string_view path)>;

// A set judges a path that a link stands on by every real path it reaches
// as well (access/linkscope): on a storage with access control (for any
// account but an administrator), and wherever the set is held to a folder,
// a question about the path is answered for the path and for each of those
// paths, the least answer wins; a path whose links lead out of the folder
// the set is held to gets no access at all, nor one the driver cannot tell
// about. A link out of the storage is left to the driver, which reads it
// as a missing entry.
class Set {
 public:
  Set() = default;

  // Holds the set to folder (a caller confined to it): a path whose links
  // reach outside the folder is refused; paths as named are left to the
  // caller's own confinement checks. Needs the resolver's drivers.
  void HoldTo(std::string_view folder);

  Level Effective(std::string_view path) const;
  Level EffectiveIgnoringLocks(std::string_view path) const;
  bool CanSee(std::string_view path) const;
  bool StorageVisible() const;
  bool Can(std::string_view path, std::string_view key) const;
  bool AllowsAt(std::string_view path, std::string_view key) const;
  perm::Source WhyAt(std::string_view path, std::string_view key) const;
  bool Allows(std::string_view key) const;
  // The blocked extension the file name carries, as listed, or "".
  std::string BlockedExtension(std::string_view path) const;
  // The live lock at exactly path / at path or below it.
  std::optional<model::AppPluginLock> Lock(std::string_view path) const;
  std::optional<model::AppPluginLock> LockWithin(std::string_view path) const;
  std::pair<std::string, bool> VaultRoot(std::string_view path) const;

  Level Ceiling() const { return ceiling_; }
  const std::vector<model::FileGrant>& Grants() const { return grants_; }
  const perm::Result* Perms() const { return perms_.get(); }
  const model::User* User() const { return user_ ? &*user_ : nullptr; }
  const model::Storage* Storage() const { return storage_ ? &*storage_ : nullptr; }

 private:
  friend class Resolver;
  // An account with a permission result: every question needs both.
  bool answers() const { return user_ && perms_; }
  bool rbac() const { return storage_ && storage_->RBACEnabled; }
  // The answers at path as named.
  Level effectiveAt(std::string_view path) const;
  Level effectiveIgnoringLocksAt(std::string_view path) const;
  bool canSeeAt(std::string_view path) const;
  bool allowsAt(std::string_view path, std::string_view key) const;
  // The real paths a question about path is also put to; refused when its
  // links lead nowhere or out of the held folder.
  struct reached {
    bool refused = false;
    std::vector<std::string> also;
  };
  reached reachOf(std::string_view path) const;
  // The least of at over path and the real paths it reaches.
  Level leastReached(std::string_view path, Level (Set::*at)(std::string_view) const) const;
  // Whether at holds at path and at every real path it reaches.
  bool holdsReached(std::string_view path, const std::function<bool(std::string_view)>& at) const;

  std::optional<model::User> user_;
  std::optional<model::Storage> storage_;
  std::vector<model::FileGrant> grants_;
  Level ceiling_ = LevelNone;
  std::shared_ptr<const perm::Result> perms_;
  std::map<std::string, model::AppPluginLock> locks_;
  std::function<std::pair<std::string, bool>(std::string_view)> vaults_;
  ReachFunc reach_;
  std::optional<std::string> heldTo_;
};

// A set's live app locks and vault lookup as the write gate reads them.
// The set must outlive the view; GateLocks makes one that keeps a copy.
class GateView final : public writegate::Locks, public writegate::Vaults {
 public:
  explicit GateView(const Set& s) : s_(s) {}
  std::optional<model::AppPluginLock> Lock(std::string_view path) const override { return s_.Lock(path); }
  std::optional<model::AppPluginLock> LockWithin(std::string_view path) const override { return s_.LockWithin(path); }
  std::optional<std::string> VaultRoot(std::string_view path) const override;

 private:
  const Set& s_;
};
std::shared_ptr<const writegate::Locks> GateLocks(Set s);

// An empty resolver (no store) loads no sets and answers "nothing".
class Resolver {
 public:
  Resolver() = default;
  // perms may be null: then LoadSet refuses, since no permission result
  // can be loaded. A store that is also a db::ChangeWatch lets the
  // resolver keep each storage's app locks while the catalogue's counter
  // of lock changes stays where it was (a lock taken by any server on the
  // catalogue moves it); otherwise they are read for every set.
  Resolver(std::shared_ptr<db::Store> store, std::shared_ptr<perm::Loader> perms);

  // One account's set on one storage (either may be absent). Fails without
  // a store or a permission loader, and when the permission load or a
  // grant query fails.
  base::Result<Set> LoadSet(const base::Context& ctx, const model::User* user, const model::Storage* storage) const;
  // A set without an account holding only the storage's live locks and the
  // vault lookup; none from an empty resolver.
  std::optional<Set> Locks(const base::Context& ctx, int64_t storage_id) const;
  // The loader's result for user; null and no error without a loader.
  base::Result<std::shared_ptr<const perm::Result>> Perms(const base::Context& ctx, const model::User* user) const;
  // What user would be allowed after edit; none and no error without a loader.
  base::Result<std::optional<perm::Result>> PermsPreview(const base::Context& ctx, const model::User* user,
                                                         const std::function<void(perm::Input&)>& edit) const;
  // The finder's answer for the cleaned path; not found without a finder.
  std::pair<std::string, bool> VaultRoot(const base::Context& ctx, int64_t storage_id, std::string_view path) const;
  // Sets the vault finder; call before serving.
  void AttachVaults(std::shared_ptr<VaultFinder> finder) { vaults_ = std::move(finder); }
  // The storages' drivers, by storage id, that tell the sets where links
  // lead; without them no set judges a link. Call before serving.
  using DriverFunc = std::function<base::Result<storage::DriverPtr>(int64_t storage_id)>;
  void AttachDrivers(DriverFunc drivers) { drivers_ = std::move(drivers); }

  const std::shared_ptr<perm::Loader>& Loader() const { return perms_; }

 private:
  std::map<std::string, model::AppPluginLock> readLocks(const base::Context& ctx, int64_t storage_id) const;
  void bindVaults(Set& s, const base::Context& ctx, int64_t storage_id) const;
  void bindReach(Set& s, int64_t storage_id) const;

  std::shared_ptr<db::Store> store_;
  std::shared_ptr<perm::Loader> perms_;
  std::shared_ptr<VaultFinder> vaults_;
  DriverFunc drivers_;
  std::shared_ptr<db::ChangeWatch> changes_;
  // Each storage's lock rows as last read, with the counter read before.
  struct keptLocks;
  std::shared_ptr<keptLocks> kept_;
};

// The role's ceiling and its level on a storage without access control.
Level RoleCeiling(std::string_view role);
Level RoleOpenLevel(std::string_view role);

}  // namespace tavmo::acl
