// One signed-in caller's view of the storages, as every door onto files
// resolves it: a storage named by name or id only when the caller's tenant
// and confinement reach it and the caller sees it, paths resolved to a
// storage with the caller's access set there, and the tests every door
// applies alike (traverse, read, the write-type permissions with the
// token's scopes, what a write needs). A storage's access set is loaded
// once per Caller (one per connection, mount or request). Safe for
// concurrent use.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "access/acl/acl.h"
#include "base/context.h"
#include "base/time.h"
#include "catalogue/model/files.h"
#include "signin/principal/principal.h"
#include "files/callerfs/callerfs.h"

namespace tavmo::callerfs {


// A resolved path: the storage (none at the virtual root), the caller's
// access set there and the path inside it.
struct Target {
  std::optional<model::Storage> Storage;
  std::optional<acl::Set> Set;
  std::string Rel;
  bool root() const { return !Storage; }
  const acl::Set* set() const { return Set ? &*Set : nullptr; }
};

struct CallerOptions {
  // How long a storage record looked up by name is reused (0: looked up
  // every time).
  base::Duration StorageTTL{};
  // Keep each storage's access set for the Caller's life; else ask the
  // principal every time (it keeps them for its own short while).
  bool KeepSets = true;
  // Refuse every write-type permission.
  bool ReadOnly = false;
  // What the caller's storage calls run under: the connection's context,
  // which ends with the connection or the server.
  base::Context Parent;
};

class Caller {
 public:
  Caller(const Services& services, principal::PrincipalPtr principal, CallerOptions options = {});
  Caller(const Caller&) = delete;
  Caller& operator=(const Caller&) = delete;

  const base::Context& ctx() const { return ctx_; }
  const Services& services() const { return services_; }
  const principal::PrincipalPtr& principal() const { return principal_; }

  // The storage named name and rel inside it (the root without a name).
  // ErrNotFound for a NUL byte, a bookkeeping folder, a storage that is
  // missing, disabled, outside the caller's tenant or confinement, or one
  // the caller has no access to.
  base::Result<Target> Resolve(const std::string& name, std::string rel);
  // The storage named name (by name or UID) when it is enabled and the
  // caller's tenant and confinement reach it, whatever the caller may see
  // in it; ErrNotFound otherwise, as for a storage that is not there.
  base::Result<model::Storage> Storage(const std::string& name);
  // The storage of that id on the same terms.
  base::Result<model::Storage> StorageByID(int64_t id);
  // Whether the caller's tenant and confinement reach the storage (the
  // storage part of confinement), whatever the caller may see in it.
  bool Reaches(const model::Storage& st) const;
  // The enabled storages the caller reaches, in the catalogue's order, with
  // no access set loaded (for a door that judges access itself).
  base::Result<std::vector<model::Storage>> ReachableStorages();
  base::Result<acl::Set> ACLSet(const model::Storage& st);
  // The enabled storages the caller sees at the root, with its sets.
  std::vector<std::pair<model::Storage, acl::Set>> VisibleStorages();

  bool CanTraverse(const acl::Set* set, std::string_view rel) const;
  bool CanRead(const acl::Set* set, std::string_view rel) const;
  // A write-type permission ("files.create", "files.delete", ...): the
  // token's scope for it, then doorperm::CanDo.
  bool CanDo(const model::Storage& st, const acl::Set* set, std::string_view rel, std::string_view permission) const;
  // "files.modify" when rel exists on the storage, else "files.create".
  std::string WriteNeed(const model::Storage& st, std::string_view rel);
  base::Result<storage::DriverPtr> DriverFor(const model::Storage& st) const;

 private:
  base::Result<model::Storage> storageNamed(const std::string& name);

  const Services& services_;
  principal::PrincipalPtr principal_;
  base::Context ctx_;
  CallerOptions opt_;
  std::mutex mu_;
  std::map<int64_t, acl::Set> sets_;
  struct namedStorage {
    model::Storage storage;
    base::Time at;
  };
  std::map<std::string, namedStorage> storages_;
};

// The caller of an HTTP request (its account, token, tenant and root, as
// its sign-in put them on ctx), its storage calls under ctx; nullptr when
// no account signed in.
std::unique_ptr<Caller> ForRequest(const Services& services, const base::Context& ctx);

}  // namespace tavmo::callerfs
