#include "files/callerfs/caller.h"

#include "backends/storageref/storageref.h"
#include "catalogue/db/store.h"
#include "kit/syspath/syspath.h"
#include "files/doorperm/doorperm.h"

namespace tavmo::callerfs {

Caller::Caller(const Services& services, principal::PrincipalPtr principal, CallerOptions options)
    : services_(services),
      principal_(std::move(principal)),
      ctx_(principal_->WithContext(options.Parent)),
      opt_(options) {}

base::Result<Target> Caller::Resolve(const std::string& name, std::string rel) {
  Target t;
  if (name.empty()) return t;
  // A NUL byte names no file, and the bookkeeping folders are not there.
  if (name.find('\0') != std::string::npos || rel.find('\0') != std::string::npos) return base::Fail(ErrNotFound);
  if (syspath::InDir(rel)) return base::Fail(ErrNotFound);
  auto st = storageNamed(name);
  if (!st || !st->Enabled) return base::Fail(ErrNotFound);
  if (!principal_->Reaches(*st, rel, false)) return base::Fail(ErrNotFound);
  auto set = TRY(ACLSet(*st));
  if (!doorperm::SeesStorage(set)) return base::Fail(ErrNotFound);
  t.Storage = std::move(*st);
  t.Set = std::move(set);
  t.Rel = std::move(rel);
  return t;
}

base::Result<model::Storage> Caller::Storage(const std::string& name) {
  if (name.empty() || name.find('\0') != std::string::npos) return base::Fail(ErrNotFound);
  auto st = storageNamed(name);
  if (!st || !st->Enabled || !Reaches(*st)) return base::Fail(ErrNotFound);
  return st;
}

base::Result<model::Storage> Caller::StorageByID(int64_t id) {
  if (id <= 0 || !services_.Store) return base::Fail(ErrNotFound);
  auto st = services_.Store->GetStorage(ctx_, id);
  if (!st || !st->Enabled || !Reaches(*st)) return base::Fail(ErrNotFound);
  return st;
}

bool Caller::Reaches(const model::Storage& st) const { return principal_->Reaches(st, "", true); }

base::Result<std::vector<model::Storage>> Caller::ReachableStorages() {
  std::vector<model::Storage> out;
  if (!services_.Store) return out;
  for (auto& st : TRY(services_.Store->ListEnabledStorages(ctx_))) {
    if (Reaches(st)) out.push_back(std::move(st));
  }
  return out;
}

std::unique_ptr<Caller> ForRequest(const Services& services, const base::Context& ctx) {
  auto p = principal::FromRequest(ctx, services.ACL);
  if (!p) return nullptr;
  CallerOptions o;
  o.Parent = ctx;
  return std::make_unique<Caller>(services, std::move(p), std::move(o));
}

base::Result<model::Storage> Caller::storageNamed(const std::string& name) {
  if (!services_.Store) return base::Fail(ErrNotFound);
  base::Time now = base::Now();
  if (opt_.StorageTTL > base::Duration::zero()) {
    std::lock_guard lock(mu_);
    if (auto it = storages_.find(name); it != storages_.end() && now - it->second.at < opt_.StorageTTL) {
      return it->second.storage;
    }
  }
  auto st = TRY(storageref::Resolve(ctx_, *services_.Store, name));
  if (opt_.StorageTTL > base::Duration::zero()) {
    std::lock_guard lock(mu_);
    if (storages_.size() > 256) storages_.clear();
    storages_[name] = namedStorage{st, now};
  }
  return st;
}

base::Result<acl::Set> Caller::ACLSet(const model::Storage& st) {
  if (!opt_.KeepSets) return principal_->ACL(ctx_, &st);
  std::lock_guard lock(mu_);
  if (auto it = sets_.find(st.ID); it != sets_.end()) return it->second;
  auto set = TRY(principal_->ACL(ctx_, &st));
  sets_.emplace(st.ID, set);
  return set;
}

std::vector<std::pair<model::Storage, acl::Set>> Caller::VisibleStorages() {
  std::vector<std::pair<model::Storage, acl::Set>> out;
  if (!services_.Store) return out;
  auto all = services_.Store->ListEnabledStorages(ctx_);
  if (!all) return out;
  for (auto& st : *all) {
    // The storage part of confinement only: a confined caller sees its
    // storage at the root even when it may not list the storage's root.
    if (!Reaches(st)) continue;
    auto set = ACLSet(st);
    if (!set || !doorperm::SeesStorage(*set)) continue;
    out.emplace_back(std::move(st), std::move(*set));
  }
  return out;
}

bool Caller::CanTraverse(const acl::Set* set, std::string_view rel) const {
  return principal_->HasScope("read") && set != nullptr && set->CanSee(rel);
}

bool Caller::CanRead(const acl::Set* set, std::string_view rel) const {
  return principal_->HasScope("read") && doorperm::CanRead(set, rel);
}

bool Caller::CanDo(const model::Storage& st, const acl::Set* set, std::string_view rel,
                   std::string_view permission) const {
  if (opt_.ReadOnly) return false;
  std::string_view scope = "write";
  if (permission == "files.delete" || permission == "files.purge") scope = "delete";
  if (permission == doorperm::PermDownload) scope = "read";
  if (!principal_->HasScope(scope)) return false;
  return doorperm::CanDo(ctx_, set, &st, services_.ACL.get(), rel, permission);
}

std::string Caller::WriteNeed(const model::Storage& st, std::string_view rel) {
  auto drv = DriverFor(st);
  if (!drv) return doorperm::WriteNeed(ctx_, nullptr, &drv.error(), rel);
  return doorperm::WriteNeed(ctx_, drv->get(), nullptr, rel);
}

base::Result<storage::DriverPtr> Caller::DriverFor(const model::Storage& st) const {
  if (!services_.Resolver) return base::Fail(base::Error("callerfs: no storage driver resolver"));
  return services_.Resolver(st.ID);
}

}  // namespace tavmo::callerfs
