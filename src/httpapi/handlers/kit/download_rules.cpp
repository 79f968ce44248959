#include "httpapi/handlers/kit/download_rules.h"
#include "catalogue/db/store.h"

#include <nlohmann/json.hpp>

#include "kit/syspath/syspath.h"
#include "kit/tenant/tenant.h"
#include "files/doorperm/doorperm.h"
#include "signin/auth/user.h"
#include "signin/confine/confine.h"
#include "httpapi/handlers/kit/answers.h"
#include "httpapi/handlers/kit/tenant_gates.h"
#include "httpapi/handlers/kit/write_gate.h"

namespace tavmo::handlers::kit {

namespace {

inline const base::Sentinel kErrAccessCheckUnavailable{"access check unavailable"};
inline const base::Sentinel kErrPackRefused{"insufficient permission"};

}  // namespace

base::Result<SetPtr> CallerSetOn(const base::Context& ctx, ACLResolver* resolver, db::StoragesStore* store,
                                 int64_t storage_id) {
  if (resolver == nullptr || store == nullptr) return base::Fail(kErrAccessCheckUnavailable);
  auto st = store->GetStorage(ctx, storage_id);
  if (!st) return base::Fail(kErrAccessCheckUnavailable);
  auto set = resolver->LoadSet(ctx, auth::UserFrom(ctx), *st);
  if (!set || !*set) return base::Fail(kErrAccessCheckUnavailable);
  return *set;
}

base::Result<LiftVerdict> DownloadLift(const base::Context& ctx, ACLResolver* resolver, db::StoragesStore* store,
                                       const StorageResolverFunc& drivers, int64_t src_storage,
                                       std::string_view src_path, int64_t dst_storage, std::string_view dst_path) {
  if (resolver == nullptr) return LiftVerdict{};
  SetPtr src = TRY(CallerSetOn(ctx, resolver, store, src_storage));
  SetPtr dst = src;
  if (dst_storage != src_storage) dst = TRY(CallerSetOn(ctx, resolver, store, dst_storage));
  storage::DriverPtr driver;
  if (drivers) driver = TRY(drivers(src_storage));
  const std::string from = CleanRel(src_path), to = CleanRel(dst_path);
  auto lift = TRY(doorperm::TreeDownloadLifted(ctx, driver.get(), src->ACLSet(), from, dst->ACLSet(), to));
  if (!lift.Lifted) return LiftVerdict{};
  return LiftVerdict{verdictOf(src.get(), lift.Path, "files.download"), false};
}

bool RefuseDownloadLift(http::ResponseWriter& w, const http::Request& r, ACLResolver* resolver,
                        db::StoragesStore* store, const StorageResolverFunc& drivers, int64_t src_storage,
                        std::string_view src_path, int64_t dst_storage, std::string_view dst_path) {
  auto lift = DownloadLift(r.Context(), resolver, store, drivers, src_storage, src_path, dst_storage, dst_path);
  if (!lift) {
    WriteError(w, r, 500, "internal_error", {}, {"detail", lift.error().message()});
    return true;
  }
  if (lift->allowed) return false;
  if (!lift->verdict.WritePerm(r, w)) WriteErrorText(w, 403, "insufficient permission: " + std::string(src_path));
  return true;
}

base::Error PackRefusal::AsError() const { return base::Error(kErrPackRefused).WithPayload(*this); }

base::Status PackSourceRefusal(const base::Context& ctx, ACLResolver* resolver, db::StoragesStore* store,
                               int64_t storage_id, std::string_view path) {
  SetPtr locks = resolver != nullptr ? resolver->Locks(ctx, storage_id) : nullptr;
  TRY(writegate::Check(GateLocksOf(std::move(locks)).get(), 0, {GateTarget(path, syspath::VerbWrite, true)}));
  if (resolver == nullptr) return base::Ok();
  PermVerdict v = ACLCanID(ctx, resolver, store, storage_id, path, "files.download");
  if (v) return base::Ok();
  return base::Fail(PackRefusal{v}.AsError());
}

bool RefusePackSource(http::ResponseWriter& w, const http::Request& r, ACLResolver* resolver,
                      db::StoragesStore* store, int64_t storage_id, std::string_view path,
                      std::string_view client_path) {
  auto st = PackSourceRefusal(r.Context(), resolver, store, storage_id, path);
  if (st) return false;
  if (const auto* p = base::As<PackRefusal>(st.error())) {
    if (!p->verdict.WritePerm(r, w)) WriteErrorText(w, 403, "insufficient permission: " + std::string(client_path));
    return true;
  }
  if (!AnswerGate(w, r, st.error())) WriteErrorText(w, 403, st.error().message());
  return true;
}

bool MemberRule::allows(const base::Context& ctx, int64_t storage_id, std::string_view path) {
  if (resolver_ == nullptr) return true;
  if (auto scope = ConfinedScope(ctx)) {
    bool mine = false;
    for (int64_t id : scope->StorageIDs) mine = mine || id == storage_id;
    if (!mine) return false;
  }
  auto [st, set] = load(ctx, storage_id);
  if (!st || !set) return false;
  const std::string clean = CleanRel(path);
  if (auto root = confine::CallerRoot(ctx); root && !confine::Within(*root, st->Name, clean)) return false;
  return doorperm::CanRead(set->ACLSet(), clean);
}

std::pair<std::optional<model::Storage>, SetPtr> MemberRule::load(const base::Context& ctx, int64_t storage_id) {
  std::lock_guard lk(mu_);
  if (auto it = sets_.find(storage_id); it != sets_.end()) return it->second;
  std::pair<std::optional<model::Storage>, SetPtr> got;
  if (store_ != nullptr) {
    if (auto st = store_->GetStorage(ctx, storage_id)) {
      if (auto set = resolver_->LoadSet(ctx, auth::UserFrom(ctx), *st); set && *set) {
        got = {std::move(*st), std::move(*set)};
      }
    }
  }
  sets_[storage_id] = got;
  return got;
}

}  // namespace tavmo::handlers::kit
