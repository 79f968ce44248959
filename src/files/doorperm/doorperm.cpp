#include "files/doorperm/doorperm.h"

#include "access/acl/acl.h"

#include "access/e2epolicy/e2epolicy.h"
#include "access/perm/loader.h"
#include "access/writegate/writegate.h"
#include "backends/storage/storage.h"
#include "base/strings.h"
#include "catalogue/db/store.h"
#include "content/sharezip/collect.h"
#include "signin/auth/user.h"

namespace tavmo::doorperm {

const base::Sentinel& ErrPolicyUnavailable = e2epolicy::ErrPolicyUndecided;

namespace {

bool variesDownload(const acl::Set* s) {
  if (s == nullptr || s->Perms() == nullptr) return false;
  return s->Perms()->VariesByFolder().Has(PermDownload);
}

std::string joinRel(std::string_view base, std::string_view rel) {
  std::string b(base::Trim(base, "/"));
  if (b.empty()) return std::string(rel);
  return b + "/" + std::string(rel);
}

Encryption verdictOf(const base::Status& st) {
  if (st) return EncryptionOK;
  if (base::Is(st.error(), e2epolicy::ErrEncryptionNotAllowed)) return EncryptionRefused;
  return EncryptionUndecided;
}

}  // namespace

bool SeesStorage(const acl::Set& set) {
  const model::User* user = set.User();
  if (user == nullptr) return false;
  if (user->Role == "admin") return true;
  const model::Storage* st = set.Storage();
  return !(st != nullptr && st->RBACEnabled && set.Grants().empty());
}

bool CanRead(const acl::Set* set, std::string_view path) {
  return set != nullptr && set->Effective(path) > acl::LevelNone && set->AllowsAt(path, PermDownload);
}

bool DownloadLifted(const acl::Set* src, std::string_view src_path, const acl::Set* dst, std::string_view dst_path) {
  return !CanRead(src, src_path) && CanRead(dst, dst_path);
}

base::Result<Lift> TreeDownloadLifted(const base::Context& ctx, storage::Driver* d, const acl::Set* src,
                                      std::string_view src_path, const acl::Set* dst, std::string_view dst_path) {
  if (DownloadLifted(src, src_path, dst, dst_path)) return Lift{std::string(src_path), true};
  if ((!variesDownload(src) && !variesDownload(dst)) || d == nullptr) return Lift{};
  auto st = d->Stat(ctx, src_path);
  if (!st || st->Kind != storage::KindDir) return Lift{};
  std::vector<sharezip::File> files = TRY(sharezip::CollectFiles(ctx, *d, src_path));
  for (const sharezip::File& f : files) {
    std::string from = joinRel(src_path, f.Rel);
    if (DownloadLifted(src, from, dst, joinRel(dst_path, f.Rel))) return Lift{from, true};
  }
  return Lift{};
}

bool CanDo(const base::Context& ctx, const acl::Set* set, const model::Storage* storage,
           const acl::Resolver* access, std::string_view path, std::string_view permission) {
  if (storage == nullptr || storage->ReadOnly) return false;
  std::optional<acl::Set> view = access != nullptr ? access->Locks(ctx, storage->ID) : std::nullopt;
  if (view) {
    acl::GateView locks(*view);
    if (writegate::RefusesMounted(ctx, &locks, path)) return false;
  } else if (writegate::RefusesMounted(ctx, nullptr, path)) {
    return false;
  }
  if (set == nullptr) return false;
  return set->Can(path, permission);
}

std::string WriteNeed(const base::Context& ctx, storage::Driver* d, const base::Error* driver_err,
                      std::string_view path) {
  // Whether it is there is all that counts: no type read from its bytes.
  if (d != nullptr && driver_err == nullptr && storage::StatBrief(ctx, *d, path)) return std::string(PermModify);
  return std::string(PermCreate);
}

base::Status EncryptionCheck(const base::Context& ctx, const e2epolicy::Service* policy, storage::Driver* d,
                             const model::Storage* storage, std::string_view path, bool spend) {
  if (policy == nullptr || !e2epolicy::IsEncryptionName(path)) return base::Ok();
  if (e2epolicy::FileThere(ctx, d, path)) return base::Ok();
  const model::User* user = auth::UserFrom(ctx);
  base::Status st = spend ? policy->CheckCreate(ctx, user, storage, path)
                          : policy->CheckCreateWithoutApproval(ctx, user, storage, path);
  if (!st) return base::Fail(e2epolicy::DoorError(user, storage, st.error()));
  return base::Ok();
}

base::Status RenameEncryptionCheck(const base::Context& ctx, const e2epolicy::Service* policy, storage::Driver* d,
                                   const model::Storage* storage, std::string_view from, std::string_view to) {
  if (policy == nullptr) return base::Ok();
  if (!e2epolicy::RelocationEncrypts(ctx, d, from, to, true)) return base::Ok();
  return EncryptionCheck(ctx, policy, d, storage, to);
}

Encryption EncryptionAllowed(const base::Context& ctx, const e2epolicy::Service* policy, storage::Driver* d,
                             const model::Storage* storage, std::string_view path) {
  return verdictOf(EncryptionCheck(ctx, policy, d, storage, path));
}

Encryption RenameEncryptionAllowed(const base::Context& ctx, const e2epolicy::Service* policy, storage::Driver* d,
                                   const model::Storage* storage, std::string_view from, std::string_view to) {
  if (policy == nullptr) return EncryptionOK;
  if (!e2epolicy::RelocationEncrypts(ctx, d, from, to, true)) return EncryptionOK;
  return EncryptionAllowed(ctx, policy, d, storage, to);
}

Encryption CopyEncryptionAllowed(const base::Context& ctx, const e2epolicy::Service* policy,
                                 storage::Driver* src_driver, int64_t src_storage, std::string_view src_path,
                                 storage::Driver* dst_driver, const model::Storage* dst_storage,
                                 std::string_view dst_path) {
  if (policy == nullptr) return EncryptionOK;
  const model::User* user = auth::UserFrom(ctx);
  auto folder = policy->SourceIsFolder(ctx, src_storage, src_driver, src_path);
  if (!folder) {
    (void)e2epolicy::DoorError(user, dst_storage, folder.error());
    return EncryptionUndecided;
  }
  if (!*folder) return EncryptionAllowed(ctx, policy, dst_driver, dst_storage, dst_path);
  base::Status st = policy->CheckCopy(ctx, user, dst_storage, dst_path, src_storage, src_path, true);
  if (!st) st = base::Fail(e2epolicy::DoorError(user, dst_storage, st.error()));
  return verdictOf(st);
}

std::shared_ptr<const e2epolicy::Service> EncryptionPolicy(std::shared_ptr<const e2epolicy::Service> policy,
                                                           std::shared_ptr<db::Store> store,
                                                           std::shared_ptr<const acl::Resolver> access,
                                                           bool multi_tenant) {
  if (policy || !store) return policy;
  e2epolicy::Options o;
  o.Store = store;
  o.ACL = access ? std::move(access) : std::make_shared<acl::Resolver>(store, perm::NewLoader(store));
  o.MultiTenant = multi_tenant;
  o.OnUse = e2epolicy::UseRecorder(store);
  return e2epolicy::New(std::move(o));
}

}  // namespace tavmo::doorperm
