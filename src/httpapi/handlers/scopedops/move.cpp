// Moves and renames of the core: within a storage the file layer's one
// rename (callerfs::Relocate), between storages a copy and then a delete of
// the source.
#include <fmt/format.h>

#include "access/e2epolicy/e2epolicy.h"
#include "access/perm/catalogue.h"
#include "backends/rowgate/rowgate.h"
#include "backends/storage/guards.h"
#include "base/defer.h"
#include "base/strings.h"
#include "catalogue/db/store.h"
#include "content/e2e/e2e.h"
#include "content/writehook/writehook.h"
#include "content/writepath/writepath.h"
#include "files/callerfs/relocate.h"
#include "files/ops/transfer.h"
#include "kit/leafname/leafname.h"
#include "signin/auth/user.h"
#include "httpapi/handlers/fm/content_stream.h"
#include "httpapi/handlers/filekit/guards.h"
#include "httpapi/handlers/fm/mutations_kit.h"
#include "httpapi/handlers/kit/download_rules.h"
#include "httpapi/handlers/kit/names.h"
#include "httpapi/handlers/scopedops/internal.h"

namespace tavmo::handlers::scopedops {

namespace {

std::string aiMoveTypeOf(const base::Context& ctx, storage::Driver& d, std::string_view rel) {
  auto obj = d.Stat(ctx, rel);
  return obj && obj->Kind == storage::KindDir ? "dir" : "file";
}

}  // namespace

void AIOps::statInto(const base::Context& ctx, int64_t storage_id, std::string_view rel, AIEntry& e) const {
  auto drv = resolver_(storage_id);
  if (!drv || !*drv) return;
  auto obj = (*drv)->Stat(ctx, rel);
  if (!obj) return;
  e.size = obj->Size;
  if (!obj->Mime.empty()) e.mime = obj->Mime;
  if (int64_t ms = aiMillis(obj->Mtime); ms != 0) e.last_modified = ms;
}

base::Error liftDenied(std::string_view from, std::string_view to) {
  return deniedErr(fmt::format("access denied: your account lacks the {} permission on {}, and this would put it "
                               "where it has it ({})",
                               "files.download", from, to),
                   kErrAccessDenied);
}

base::Result<AIEntry> AIOps::Move(const base::Context& ctx, std::string_view src, std::string_view dst) const {
  auto [from, fromRel] = TRY(resolveStorage(ctx, src));
  auto [to, toRel] = TRY(resolveStorage(ctx, dst));
  if (fromRel.empty() || toRel.empty()) return base::Fail(deniedErr("src and dst required", kErrBadRequest));
  if (base::PathBase(toRel) != base::PathBase(fromRel)) TRY(leafname::Check(base::PathBase(toRel)));
  if (from.ReadOnly) return base::Fail(storage::ErrReadOnly);
  TRY(gate(ctx, &from, {aiPlainWrite(fromRel)}));
  TRY(gate(ctx, &to, {aiPlainWrite(toRel)}));
  std::vector<perm::Perm> needs = perm::RelocateNeeds(from.ID, fromRel, to.ID, toRel);
  for (const auto& key : needs) {
    TRY(can(ctx, from, fromRel, key));
    TRY(can(ctx, to, toRel, key));
    TRY(can(ctx, to, AIParent(toRel), key));
  }
  auto lift = TRY(kit::DownloadLift(ctx, acl_.get(), store_.get(), resolver_, from.ID, fromRel, to.ID, toRel));
  if (!lift.allowed) {
    return base::Fail(liftDenied(aiAddress(from.Name, fromRel), aiAddress(to.Name, toRel)));
  }
  TRY(e2e::GuardTransfer(ctx, store_.get(), from.ID, {fromRel}, to.ID, AIParent(toRel)));
  if (e2e_) {
    auto sd = resolver_(from.ID);
    storage::Driver* d = sd && *sd ? sd->get() : nullptr;
    if (e2epolicy::RelocationEncrypts(ctx, d, fromRel, toRel, from.ID == to.ID)) {
      TRY(e2e_->CheckCreate(ctx, auth::UserFrom(ctx), &to, toRel));
    }
  }

  auto [mctx, release] = storage::DetachMutation(ctx);
  base::Defer onExit{[&] { release(); }};
  auto complete = [&](AIEntry e) {
    statInto(ctx, to.ID, base::Trim(e.path.substr(e.path.find("://") + 3), "/"), e);
    e2eRoots roots(*this);
    roots.apply(ctx, to, e);
    return e;
  };
  if (from.ID != to.ID) return complete(TRY(moveAcross(ctx, mctx, from, fromRel, to, toRel)));

  storage::DriverPtr drv = TRY(resolver_(from.ID));
  if (storage::As<storage::Mover>(drv) == nullptr) return base::Fail(storage::ErrUnsupported);
  std::string type = aiMoveTypeOf(mctx, *drv, fromRel);
  callerfs::Relocation move = callerfs::RelocationOf(fromRel, toRel, callerfs::Collision::kFreeName);
  move.Admit = [&](const std::string& chosen) -> base::Status {
    for (const auto& key : needs) TRY(can(ctx, to, chosen, key));
    return base::Ok();
  };
  auto box = syncer();
  std::string finalPath = TRY(callerfs::Relocate(ctx, box->sync, from, *drv, move));
  return complete(entryOf(to, finalPath, type == "dir"));
}

base::Result<AIEntry> AIOps::moveAcross(const base::Context& ctx, const base::Context& mctx,
                                        const model::Storage& src, std::string_view from, const model::Storage& dst,
                                        std::string_view to) const {
  if (dst.ReadOnly) return base::Fail(storage::ErrReadOnly);
  storage::DriverPtr sd = TRY(resolver_(src.ID));
  storage::DriverPtr dd = TRY(resolver_(dst.ID));
  auto* del = storage::As<storage::Deleter>(sd);
  if (del == nullptr) {
    return base::Fail(
        base::Errorf("{} cannot delete, so a move out of it would leave a duplicate: copy instead", src.Name));
  }
  std::string type = aiMoveTypeOf(mctx, *sd, from);
  std::vector<callerfs::TakenFunc> taken{callerfs::LiveRows(mctx, store_.get(), dst.ID)};
  std::string finalPath(base::Trim(TRY(callerfs::UniqueDest(mctx, *dd, to, taken)), "/"));
  TRY(can(ctx, dst, finalPath, "files.move"));
  TRY(rowgate::Await(ctx, src.ID));
  ops::Carried carried;
  auto skipped = TRY(ops::Transfer(
      mctx, *sd, *dd, from, finalPath,
      [&](std::string_view, std::string_view d) { cacheUpsertDir(mctx, dst, d); },
      [&](std::string_view, std::string_view d, int64_t size) { cacheUpsertFile(mctx, dst, d, size, ""); },
      nullptr, false, &carried));
  AIEntry e = entryOf(dst, finalPath, type == "dir");
  auto leftBehind = [&](const std::vector<ops::Skipped>& left) {
    for (const auto& s : left) e.left_behind.push_back({aiAddress(src.Name, s.Path), s.Reason});
    e.source_kept = true;
    return e;
  };
  if (!skipped.empty()) return leftBehind(skipped);
  std::vector<std::string> fence = storage::FenceAt(mctx, sd.get(), {std::string(from)});
  auto hold = TRY(rowgate::HoldCtx(ctx, src.ID, fence));
  base::Defer held{[&] { hold(); }};
  // Only what was carried leaves the source, each row as its entry goes.
  auto kept = ops::RemoveCarried(mctx, *sd, *dd, carried, [&](std::string_view p) { dropCacheRow(mctx, src, p); });
  if (!kept) {
    return base::Fail(base::Wrap(kept.error(), fmt::format("copied to {}, but deleting the source failed", dst.Name)));
  }
  if (!kept->empty()) return leftBehind(*kept);
  writehook::Default().OnFileDeleted(mctx, src.ID, kit::NormalizeDBPath(from), base::PathBase(from), origin_);
  return e;
}

}  // namespace tavmo::handlers::scopedops
