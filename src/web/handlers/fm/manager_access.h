// What the file manager asks of the access-control and confinement
// services: the per-storage access set of the caller, the caller's
// resolved permissions, and the folder a request is confined to.
//
// These are interfaces; the access-set and confinement packages implement
// them. Every implementation must be safe for concurrent use; a loaded set
// belongs to one request.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "catalogue/model/accounts.h"
#include "catalogue/model/files.h"
#include "catalogue/model/apps.h"
#include "access/perm/resolve.h"

namespace tavmo::acl {
class Resolver;
}  // namespace tavmo::acl

namespace tavmo::handlers {

// Rights levels of an access set.
inline constexpr int kLevelNone = 0;
inline constexpr int kLevelViewer = 1;
inline constexpr int kLevelEditor = 2;
inline constexpr int kLevelOwner = 3;

// "viewer", "editor", "owner" or "none".
std::string rightsName(int level);

// The path cleaned as "/" + path and trimmed of "/" ("." gives "").
std::string CleanRel(std::string_view path);

// One caller's rights on one storage.
class AccessSet {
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
  // The full permission decision for a permission key at path.
  virtual bool Can(std::string_view path, std::string_view key) const = 0;
  // The live app lock keyed at exactly path (cleaned), if any.
  virtual std::optional<model::AppPluginLock> Lock(std::string_view path) const = 0;
  // The live app lock on path or on any path inside it.
  virtual std::optional<model::AppPluginLock> LockWithin(std::string_view path) const { return Lock(path); }
  // Whether the set holds any live app lock.
  virtual bool HasLocks() const = 0;
  // The end-to-end vault root holding path, if any.
  virtual std::optional<std::string> VaultRoot(std::string_view path) const = 0;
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
  // The caller's permission result; nullopt means every permission is
  // allowed.
  virtual base::Result<std::optional<perm::Result>> Perms(const base::Context& ctx, const model::User* user) = 0;
};

// The folder a request may reach: a storage name and a folder inside it
// (empty: the whole storage).
struct ConfineRoot {
  std::string Adapter;
  std::string Rel;
  // A root that admits nothing (an API token whose root cannot be read).
  bool Nothing = false;
  // Whether storage name and path lie inside the root.
  bool Within(std::string_view storage_name, std::string_view path) const;
};

// Where the caller's root comes from: the confinement middleware's context
// value, else the API token's root. nullopt: not confined.
using CallerRootFunc = std::function<std::optional<ConfineRoot>(const base::Context&)>;

// The access-set package's resolver as an ACLResolver (manager_acl.cpp). A
// resolver without a permission loader refuses every question.
std::shared_ptr<ACLResolver> NewACLOver(std::shared_ptr<acl::Resolver> resolver);
// The confinement package's root of the caller (a Nothing root kept: one
// that nothing lies within) and its JSON body rewriter, as the guards'
// hooks take them.
std::optional<ConfineRoot> confineRootOf(const base::Context& ctx);
base::Result<std::string> confineBodyFor(const ConfineRoot& root, std::string_view body);

// Places a root in a context the way the confinement middleware does; the
// default CallerRoot reads it back.
base::Context WithConfineRoot(const base::Context& ctx, ConfineRoot root);
std::optional<ConfineRoot> RootFromContext(const base::Context& ctx);

}  // namespace tavmo::handlers
