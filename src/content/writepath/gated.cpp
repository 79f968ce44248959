#include <cerrno>

#include "base/defer.h"
#include "kit/pathkey/pathkey.h"
#include "content/writepath/writepath.h"
#include "backends/rowgate/rowgate.h"
#include "backends/storage/guards.h"
#include "backends/storage/replicated.h"
#include "kit/syspath/syspath.h"

namespace tavmo::writepath {

std::vector<std::string> Syncer::fenceOf(const base::Context& ctx, int64_t storage_id, storage::Driver* drv,
                                         const std::vector<std::string>& paths) {
  if (storage_id == 0 || paths.empty()) return {};
  storage::DriverPtr found;
  if (drv == nullptr) {
    found = resolve(storage_id);
    drv = found.get();
  }
  if (drv == nullptr) return {};
  storage::Driver* looked = drv;
  if (auto* r = storage::AsReplicated(*drv); r && r->Plain()) looked = &r->Primary();
  if (!storage::As<storage::TreeWalker>(*looked)) return {};
  auto row = lookup(ctx, storage_id, NormalizePath(paths.front()));
  if (!row) return storage::FenceAt(ctx, drv, paths);
  if (row->Type != model::NodeTypeDir) return {};
  std::vector<std::string> out;
  for (const auto& p : paths) {
    if (!p.empty()) out.push_back(p);
  }
  return out;
}

base::Status Syncer::hold(const base::Context& ctx, int64_t storage_id, const std::vector<std::string>& fence,
                          const std::vector<Check>& checks,
                          const std::function<base::Status(const base::Context&)>& work) {
  auto release = TRY(rowgate::HoldCtx(ctx, storage_id, fence));
  auto [wctx, cancel] = storage::DetachMutation(ctx);
  base::Defer guard{[&] {
    cancel();
    release();
  }};
  for (const auto& c : checks) {
    if (c) TRY(c(wctx));
  }
  return work(wctx);
}

base::Status Syncer::Purge(const base::Context& ctx, const model::Storage& st, std::string_view path, const Op& del,
                           const std::vector<Check>& checks) {
  return hold(ctx, st.ID, {}, checks, [&](const base::Context& wctx) -> base::Status {
    TRY(del(wctx));
    Delete(wctx, st, path);
    return base::Ok();
  });
}

base::Status Syncer::PurgeTree(const base::Context& ctx, const model::Storage& st, storage::Deleter& drv,
                               std::string_view folder, const ListOp& list, const std::vector<Check>& checks) {
  auto release = TRY(rowgate::HoldCtx(ctx, st.ID, {}));
  auto [wctx, cancel] = storage::DetachMutation(ctx);
  base::Defer guard{[&] {
    cancel();
    release();
  }};
  for (const auto& c : checks) {
    if (c) TRY(c(wctx));
  }
  auto paths = TRY(list(wctx));
  const size_t batch = kPurgeBatch < 1 ? 1 : static_cast<size_t>(kPurgeBatch);
  for (size_t i = 0; i < paths.size(); ++i) {
    if (i > 0 && i % batch == 0) {
      // Let a waiting scan judgement run between batches.
      release();
      release = rowgate::Move(st.ID);
    }
    auto del = drv.Delete(wctx, paths[i]);
    if (!del && !base::Is(del.error(), storage::ErrNotFound)) return base::Fail(del.error());
    DeleteRows(wctx, st, paths[i]);
  }
  (void)drv.Delete(wctx, folder);
  (void)drv.Delete(wctx, std::string(folder) + "/");
  Delete(wctx, st, folder);
  return base::Ok();
}

base::Status CheckRmdir(const base::Context& ctx, storage::Driver& drv, std::string_view path) {
  auto obj = TRY(drv.Stat(ctx, path));
  if (obj.Kind != storage::KindDir) return base::Fail(storage::ErrnoError("rmdir", path, ENOTDIR));
  auto entries = TRY(drv.List(ctx, path));
  for (const auto& e : entries) {
    if (!syspath::IsName(e.Name)) return base::Fail(storage::ErrnoError("rmdir", path, ENOTEMPTY));
  }
  return base::Ok();
}

base::Status CheckRemoveFile(const base::Context& ctx, storage::Driver& drv, std::string_view path) {
  auto obj = drv.Stat(ctx, path);
  if (!obj) {
    if (base::Is(obj.error(), storage::ErrNotFound)) return base::Ok();
    return base::Fail(obj.error());
  }
  if (obj->Kind == storage::KindDir) return base::Fail(storage::ErrnoError("remove", path, EISDIR));
  return base::Ok();
}

Check StillFree(storage::Driver& drv, std::string destination, std::string source) {
  return [&drv, destination = std::move(destination), source = std::move(source)](const base::Context& ctx) {
    return storage::StillFree(ctx, drv, destination, source);
  };
}

Check StillAsSeen(storage::Driver& drv, std::string path, storage::Object seen) {
  return [&drv, path = std::move(path), seen = std::move(seen)](const base::Context& ctx) {
    return storage::StillAsSeen(ctx, drv, path, seen);
  };
}

}  // namespace tavmo::writepath
