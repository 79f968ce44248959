// What handlers ask of access control: the caller's access set on one
// storage (levels, visibility, the permission layer's decision at a path,
// app locks, vaults) and the caller's resolved permissions.
//
// These are interfaces; NewACLOver fills them from the access-set package.
// Every implementation must be safe for concurrent use; a loaded set
// belongs to one request.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "access/perm/resolve.h"
#include "access/writegate/writegate.h"
#include "base/context.h"
#include "base/error.h"
#include "catalogue/db/store_fwd.h"
#include "catalogue/model/accounts.h"
#include "catalogue/model/apps.h"
#include "catalogue/model/files.h"

namespace tavmo::acl {
class Resolver;
class Set;
}  // namespace tavmo::acl

namespace tavmo::handlers::kit {

// Rights levels of an access set.
inline constexpr int kLevelNone = 0;
inline constexpr int kLevelViewer = 1;
inline constexpr int kLevelEditor = 2;
inline constexpr int kLevelOwner = 3;

// "viewer", "editor", "owner" or "none".
std::string RightsName(int level);
// The level a permission key needs on a path (kLevelNone for keys the
// permission layer alone decides).
int NeededLevel(std::string_view key);
// Whether a blocked file type holds the key back (creating, changing,
// renaming and moving files).
bool heldBackByExtension(std::string_view key);

// The path cleaned as "/" + path and trimmed of "/" ("." gives "").
std::string CleanRel(std::string_view path);

// One caller's rights on one storage.
class AccessSet : public writegate::Locks, public writegate::Vaults {
 public:
  virtual ~AccessSet() = default;
  // The account the set was loaded for, or nullptr.
  virtual const model::User* User() const = 0;
  // Whether the set holds at least one path grant.
  virtual bool HasGrants() const = 0;
  // Level at path, app locks applied.
  virtual int Effective(std::string_view path) const = 0;
  // Level at path before app locks.
  virtual int EffectiveIgnoringLocks(std::string_view path) const = 0;
  // Whether path may be listed or traversed.
  virtual bool CanSee(std::string_view path) const = 0;
  // The full permission decision for a permission key at path: level,
  // blocked file types and the permission layer.
  virtual bool Can(std::string_view path, std::string_view key) const = 0;
  // The permission layer's decision alone, and where it came from.
  virtual bool AllowsAt(std::string_view path, std::string_view key) const = 0;
  virtual perm::Source WhyAt(std::string_view path, std::string_view key) const = 0;
  // The blocked extension path's file name carries, or "".
  virtual std::string BlockedExtension(std::string_view path) const = 0;
  // The resolved permissions the set carries, or nullptr.
  virtual const perm::Result* Perms() const = 0;
  // The live app lock keyed at exactly path (cleaned), if any.
  std::optional<model::AppPluginLock> Lock(std::string_view path) const override = 0;
  // The live app lock on path or on any path inside it.
  std::optional<model::AppPluginLock> LockWithin(std::string_view path) const override { return Lock(path); }
  // Whether the set holds any live app lock.
  virtual bool HasLocks() const = 0;
  // The end-to-end vault root holding path, if any.
  std::optional<std::string> VaultRoot(std::string_view path) const override = 0;
  // The access-set package's own set behind this one, for the checks that
  // package's callers share (protocol permission tests); nullptr when none.
  virtual const acl::Set* ACLSet() const { return nullptr; }
};
using SetPtr = std::shared_ptr<const AccessSet>;

// Loads access sets and permission results.
class ACLResolver {
 public:
  virtual ~ACLResolver() = default;
  // The caller's set on storage; a set comes back whenever there is no
  // error. user may be null.
  virtual base::Result<SetPtr> LoadSet(const base::Context& ctx, const model::User* user,
                                       const model::Storage& storage) = 0;
  // The caller's permission result; nullopt when no permission layer
  // answers (the guards then refuse).
  virtual base::Result<std::optional<perm::Result>> Perms(const base::Context& ctx, const model::User* user) = 0;
  // What user would hold after edit changed its permission input; nullopt
  // when no permission layer answers.
  virtual base::Result<std::optional<perm::Result>> PermsPreview(const base::Context& ctx, const model::User* user,
                                                                 const std::function<void(perm::Input&)>& edit) = 0;
  // The storage's live app locks and vault lookup, as a set without an
  // account; nullptr when there is nothing to consult.
  virtual SetPtr Locks(const base::Context& ctx, int64_t storage_id) = 0;
};

// The access-set package's resolver as an ACLResolver. A resolver without
// a permission loader refuses every question.
std::shared_ptr<ACLResolver> NewACLOver(std::shared_ptr<acl::Resolver> resolver);
// The access-set resolver over a store, with its permission loader.
std::shared_ptr<ACLResolver> NewACL(std::shared_ptr<db::Store> store);

}  // namespace tavmo::handlers::kit
