#include "server/e2e_doors.h"

#include "access/e2epolicy/e2epolicy.h"
#include "base/strings.h"
#include "catalogue/db/store.h"
#include "httpapi/handlers/kit/answers.h"
#include "lib/http/request.h"
#include "signin/auth/user.h"

namespace tavmo::server {

namespace {

// The storage record and its driver (none when either cannot be had).
struct e2eDoorPlace {
  std::optional<model::Storage> storage;
  storage::DriverPtr driver;
};

e2eDoorPlace e2eDoorPlaceOf(const base::Context& ctx, db::Store& store, const handlers::kit::StorageResolverFunc& drivers,
                            int64_t id) {
  e2eDoorPlace p;
  if (auto st = store.GetStorage(ctx, id)) p.storage = std::move(*st);
  if (drivers) {
    if (auto d = drivers(id)) p.driver = std::move(*d);
  }
  return p;
}

// None, or the refusal answered (true).
bool e2eDoorRefused(http::ResponseWriter& w, const http::Request& r, const model::Storage* st,
                    const base::Status& checked) {
  if (checked) return false;
  base::Error err = e2epolicy::DoorError(auth::UserFrom(r.Context()), st, checked.error());
  return handlers::kit::RefuseEncryption(w, r, err);
}

class fmEncryption final : public handlers::fm::E2EPolicyService {
 public:
  fmEncryption(std::shared_ptr<const e2epolicy::Service> policy, std::shared_ptr<db::Store> store)
      : policy_(std::move(policy)), store_(std::move(store)) {}

  Verdict RefuseRenameAt(http::ResponseWriter& w, const http::Request& r, storage::Driver& d, int64_t storage_id,
                         std::string_view from, std::string_view to) override {
    const base::Context& ctx = r.Context();
    if (!e2epolicy::RelocationEncrypts(ctx, &d, from, to, true)) return {false, true};
    auto st = store_->GetStorage(ctx, storage_id);
    const model::Storage* storage = st ? &*st : nullptr;
    base::Status checked = policy_->CheckCreate(ctx, auth::UserFrom(ctx), storage, to);
    return {e2eDoorRefused(w, r, storage, checked), true};
  }

 private:
  std::shared_ptr<const e2epolicy::Service> policy_;
  std::shared_ptr<db::Store> store_;
};

class opsEncryption final : public handlers::opsapi::OpsEncryption {
 public:
  opsEncryption(std::shared_ptr<const e2epolicy::Service> policy, std::shared_ptr<db::Store> store,
                handlers::kit::StorageResolverFunc drivers)
      : policy_(std::move(policy)), store_(std::move(store)), drivers_(std::move(drivers)) {}

  Verdict CopyAt(http::ResponseWriter& w, const http::Request& r, int64_t src_storage, std::string_view source,
                 int64_t dest_storage, std::string_view landing) override {
    const base::Context& ctx = r.Context();
    auto src = e2eDoorPlaceOf(ctx, *store_, drivers_, src_storage);
    auto dst = e2eDoorPlaceOf(ctx, *store_, drivers_, dest_storage);
    const model::Storage* storage = dst.storage ? &*dst.storage : nullptr;
    auto folder = policy_->SourceIsFolder(ctx, src_storage, src.driver.get(), source);
    if (!folder) return {e2eDoorRefused(w, r, storage, base::Fail(folder.error())), true};
    base::Status checked;
    if (!*folder) {
      if (!e2epolicy::IsEncryptionName(landing) || e2epolicy::FileThere(ctx, dst.driver.get(), landing)) return {false, true};
      checked = policy_->CheckCreate(ctx, auth::UserFrom(ctx), storage, landing);
    } else {
      checked = policy_->CheckCopy(ctx, auth::UserFrom(ctx), storage, landing, src_storage, source, true);
    }
    return {e2eDoorRefused(w, r, storage, checked), true};
  }

  Verdict RenameAt(http::ResponseWriter& w, const http::Request& r, int64_t src_storage, std::string_view source,
                   int64_t dest_storage, std::string_view dest) override {
    const base::Context& ctx = r.Context();
    auto src = e2eDoorPlaceOf(ctx, *store_, drivers_, src_storage);
    if (!e2epolicy::RelocationEncrypts(ctx, src.driver.get(), source, dest, src_storage == dest_storage)) {
      return {false, true};
    }
    auto dst = e2eDoorPlaceOf(ctx, *store_, drivers_, dest_storage);
    const model::Storage* storage = dst.storage ? &*dst.storage : nullptr;
    base::Status checked = policy_->CheckCreate(ctx, auth::UserFrom(ctx), storage, dest);
    return {e2eDoorRefused(w, r, storage, checked), true};
  }

 private:
  std::shared_ptr<const e2epolicy::Service> policy_;
  std::shared_ptr<db::Store> store_;
  handlers::kit::StorageResolverFunc drivers_;
};

class writeGates final : public handlers::fm::E2EWriteGuard {
 public:
  writeGates(std::shared_ptr<const e2epolicy::Service> policy, std::shared_ptr<db::Store> store,
             handlers::kit::StorageResolverFunc drivers)
      : policy_(std::move(policy)), store_(std::move(store)), drivers_(std::move(drivers)) {}

  bool RefuseKeyFile(http::ResponseWriter&, const http::Request&, int64_t, std::string_view, std::string_view) override {
    return false;
  }
  bool RefuseWrite(http::ResponseWriter& w, const http::Request& r, int64_t storage_id, std::string_view path) override {
    return refuse(w, r, storage_id, path, true);
  }
  bool RefuseCreate(http::ResponseWriter& w, const http::Request& r, int64_t storage_id,
                    std::string_view path) override {
    return refuse(w, r, storage_id, path, false);
  }

 private:
  // write: a file already at path is overwritten without asking the
  // policy; else the policy is asked whatever is there.
  bool refuse(http::ResponseWriter& w, const http::Request& r, int64_t storage_id, std::string_view path,
              bool write) const {
    const base::Context& ctx = r.Context();
    const std::string rel(base::Trim(path, "/"));
    if (!e2epolicy::IsEncryptionName(rel)) return false;
    auto at = e2eDoorPlaceOf(ctx, *store_, drivers_, storage_id);
    if (write && e2epolicy::FileThere(ctx, at.driver.get(), rel)) return false;
    model::Storage only;
    only.ID = storage_id;
    base::Status checked = at.storage ? policy_->CheckCreate(ctx, auth::UserFrom(ctx), &*at.storage, rel)
                                      : base::Fail(base::Error("storage " + std::to_string(storage_id) +
                                                               ": it could not be read"));
    if (checked) return false;
    // Whatever the policy could not answer is no consent either.
    if (!e2eDoorRefused(w, r, at.storage ? &*at.storage : &only, checked)) {
      handlers::kit::WriteErrorText(w, 500, checked.error().message());
    }
    return true;
  }

  std::shared_ptr<const e2epolicy::Service> policy_;
  std::shared_ptr<db::Store> store_;
  handlers::kit::StorageResolverFunc drivers_;
};

}  // namespace

std::shared_ptr<handlers::fm::E2EWriteGuard> NewE2EWriteGuard(std::shared_ptr<const e2epolicy::Service> policy,
                                                              std::shared_ptr<db::Store> store,
                                                              handlers::kit::StorageResolverFunc drivers) {
  if (!policy || !store) return nullptr;
  return std::make_shared<writeGates>(std::move(policy), std::move(store), std::move(drivers));
}

std::shared_ptr<handlers::fm::E2EPolicyService> NewFileManagerEncryption(
    std::shared_ptr<const e2epolicy::Service> policy, std::shared_ptr<db::Store> store) {
  if (!policy || !store) return nullptr;
  return std::make_shared<fmEncryption>(std::move(policy), std::move(store));
}

std::shared_ptr<handlers::opsapi::OpsEncryption> NewOpsEncryption(std::shared_ptr<const e2epolicy::Service> policy,
                                                                  std::shared_ptr<db::Store> store,
                                                                  handlers::kit::StorageResolverFunc drivers) {
  if (!policy || !store) return nullptr;
  return std::make_shared<opsEncryption>(std::move(policy), std::move(store), std::move(drivers));
}

}  // namespace tavmo::server
