#include "files/trash/service.h"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <map>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "kit/pathkey/pathkey.h"
#include "backends/storage/bulkdelete.h"
#include "backends/storage/guards.h"
#include "backends/storage/replicated.h"
#include "catalogue/db/store.h"
#include "kit/syspath/syspath.h"
#include "files/trash/tree.h"
#include "content/versioning/versioning.h"

namespace tavmo::trash {

namespace {

int64_t slashes(std::string_view p) {
  return static_cast<int64_t>(std::count(p.begin(), p.end(), '/'));
}

// Counts one swept row and reports the counts so far.
void purgeCounted(const base::Logger& log, const model::Node& row, const base::Status& st,
                  const ProgressFunc& progress, PurgeResult& out) {
  if (!st) {
    log.Warn("trash purge one failed", {{"node_id", row.ID}, {"err", st.error()}});
    ++out.Failed;
  } else {
    ++out.Deleted;
    out.Bytes += row.Size;
  }
  ++out.Scanned;
  if (progress) progress(out.Scanned, out.Deleted, out.Failed, out.Bytes);
}

}  // namespace

std::string ConflictError::Error() const { return fmt::format("trash: {} already exists", base::Quote(Path)); }

base::Error conflict(std::string path) {
  ConflictError c{std::move(path)};
  return base::Error(c.Error()).WithSentinel(storage::ErrExist).WithPayload(std::move(c));
}

void to_json(nlohmann::ordered_json& j, const TrashEntry& e) {
  j = nlohmann::ordered_json::object();
  j["id"] = e.ID;
  j["storage_id"] = e.StorageID;
  if (!e.StorageName.empty()) j["storage_name"] = e.StorageName;
  j["path"] = e.Path;
  j["name"] = e.Name;
  j["size"] = e.Size;
  if (!e.Mime.empty()) j["mime"] = e.Mime;
  j["deleted_at"] = e.DeletedAt ? nlohmann::ordered_json(base::FormatRFC3339(*e.DeletedAt)) : nullptr;
  if (e.TTLDays) j["ttl_days"] = *e.TTLDays;
  if (e.DeletedByID) j["deleted_by_id"] = *e.DeletedByID;
  if (!e.DeletedByName.empty()) j["deleted_by_name"] = e.DeletedByName;
  if (e.DeletedBySelf) j["deleted_by_self"] = true;
  if (e.Draft) j["draft"] = true;
  if (!e.E2eRoot.empty()) j["e2e_root"] = e.E2eRoot;
  if (!e.Encrypted.empty()) j["encrypted"] = e.Encrypted;
}

void to_json(nlohmann::ordered_json& j, const PurgeResult& r) {
  j = {{"scanned", r.Scanned}, {"deleted", r.Deleted}, {"failed", r.Failed}, {"bytes", r.Bytes}};
}

std::pair<std::string, bool> OriginalPath(const model::Node* node) {
  if (!node) return {"", false};
  std::string p = node->StorageKey.empty() ? node->Path : node->StorageKey;
  if (p.empty()) return {"", false};
  return {p, !syspath::InTrash(p)};
}

base::Time EmptyCutoff(base::Time t, int64_t days) {
  // Deletion times are kept to the second and compared with "<": with no
  // day count, rows deleted within t's own second are in too.
  if (days <= 0) return t + std::chrono::seconds(1);
  return t - std::chrono::hours(24) * days;
}

std::vector<std::string> prefixVariants(std::string_view path) {
  std::string p(base::TrimRight(base::CleanPath("/" + std::string(path)), "/"));
  if (p.empty() || p == "/") return {};
  return {p + "/", p.substr(1) + "/"};
}

Service::Service(std::shared_ptr<db::Store> store, StorageResolver resolver, base::Logger log)
    : Store(std::move(store)), Resolver(std::move(resolver)), log_(std::move(log)) {}

storage::DriverPtr Service::driverOf(int64_t storage_id) {
  if (!Resolver) return nullptr;
  auto d = Resolver(storage_id);
  return d ? *d : nullptr;
}

int64_t Service::RetentionDays(const base::Context& ctx) {
  if (!Store) return kDefaultRetentionDays;
  auto v = Store->GetSetting(ctx, "trash.retention_days");
  if (!v) return kDefaultRetentionDays;
  std::string_view t = base::TrimSpace(*v);
  int64_t days = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), days);
  if (t.empty() || ec != std::errc() || end != t.data() + t.size() || days <= 0) return kDefaultRetentionDays;
  return days;
}

db::IDMap<std::string> Service::deleterNames(const base::Context& ctx, const std::vector<model::Node>& rows) {
  db::IDs ids;
  for (const auto& r : rows) {
    if (r.DeletedBy && *r.DeletedBy > 0 && std::find(ids.begin(), ids.end(), *r.DeletedBy) == ids.end())
      ids.push_back(*r.DeletedBy);
  }
  if (ids.empty()) return {};
  auto names = Store->GetUserDisplayNames(ctx, ids);
  if (!names) {
    log_.Warn("trash: resolve who deleted", {{"err", names.error()}});
    return {};
  }
  return *names;
}

base::Result<std::pair<std::vector<TrashEntry>, int64_t>> Service::List(const base::Context& ctx,
                                                                        std::optional<int64_t> storage_id,
                                                                        int64_t limit, int64_t offset) {
  if (!Store) return base::Fail(ErrNotInitialised);
  auto page = TRY(Store->ListTrashed(ctx, storage_id, limit, offset));
  int64_t days = RetentionDays(ctx);
  base::Time now = base::Now();
  db::IDMap<std::string> storageNames;
  if (auto all = Store->ListStorages(ctx)) {
    for (const auto& s : *all) storageNames[s.ID] = s.Name;
  }
  auto who = deleterNames(ctx, page.Items);
  std::vector<TrashEntry> out;
  out.reserve(page.Items.size());
  for (const auto& n : page.Items) {
    TrashEntry e;
    e.ID = n.ID;
    e.StorageID = n.StorageID;
    if (auto it = storageNames.find(n.StorageID); it != storageNames.end()) e.StorageName = it->second;
    e.Path = OriginalPath(&n).first;
    e.Vanished = !syspath::InTrash(n.Path);
    e.Name = n.StorageKey.empty() ? n.Name : base::PathBase(base::TrimRight(n.StorageKey, "/"));
    e.Size = n.Size;
    e.Mime = n.Mime;
    e.IsDir = n.Type == model::NodeTypeDir;
    e.DeletedAt = n.DeletedAt;
    if (n.DeletedAt) {
      int64_t elapsed = std::chrono::duration_cast<std::chrono::hours>(now - *n.DeletedAt).count() / 24;
      e.TTLDays = std::max<int64_t>(0, days - elapsed);
    }
    if (n.DeletedBy && *n.DeletedBy > 0) {
      e.DeletedByID = n.DeletedBy;
      if (auto it = who.find(*n.DeletedBy); it != who.end()) e.DeletedByName = it->second;
    }
    out.push_back(std::move(e));
  }
  return std::pair{std::move(out), page.Total};
}

bool Service::occupied(const base::Context& ctx, storage::Driver* drv, const model::Node& node,
                       const std::string& target) {
  std::string hash = pathkey::Hash(node.StorageID, target);
  if (Store->GetNodeByPath(ctx, node.StorageID, hash)) return true;
  if (!drv || hash == node.PathHash) return false;
  return storage::Exists(ctx, *drv, target);
}

base::Status Service::Restore(const base::Context& ctx, int64_t node_id) {
  if (!Store) return base::Fail(ErrNotInitialised);
  auto node = Store->GetNode(ctx, node_id);
  if (!node) return base::Fail(base::Wrap(node.error(), "trash: get node"));
  if (!node->DeletedAt) return base::Ok();
  if (!syspath::InTrash(node->Path)) return base::Fail(ErrNotInTrash);
  if (node->StorageKey.empty()) return Store->RestoreNode(ctx, node_id);
  const std::string& target = node->StorageKey;
  auto drv = Resolver ? Resolver(node->StorageID) : base::Result<storage::DriverPtr>(base::Fail(ErrNotInitialised));
  if (occupied(ctx, drv ? drv->get() : nullptr, *node, target)) return base::Fail(conflict(target));
  // The row comes back only with its content: an item that cannot be moved
  // back stays in the trash, row and all.
  if (!drv) {
    log_.Warn("trash restore move failed",
              {{"node_id", node_id}, {"from", node->Path}, {"to", target}, {"err", drv.error()}});
    return base::Fail(base::Wrap(drv.error(), ErrRestoreMove.message()).WithSentinel(ErrRestoreMove));
  }
  if (auto st = TakeBack(ctx, **drv, node->Path, target); !st) {
    log_.Warn("trash restore move failed",
              {{"node_id", node_id}, {"from", node->Path}, {"to", target}, {"err", st.error()}});
    return base::Fail(base::Wrap(st.error(), ErrRestoreMove.message()).WithSentinel(ErrRestoreMove));
  }
  auto parent = Store->LookupParentByPath(ctx, node->StorageID, target);
  return Store->RestoreNodeAt(ctx, node_id, parent ? *parent : std::nullopt, target);
}

std::vector<std::string> Service::RestoreFence(const base::Context& ctx, int64_t storage_id, int64_t node_id) {
  if (!Store) return {};
  auto node = Store->GetNode(ctx, node_id);
  if (!node || node->StorageID != storage_id || !node->DeletedAt || node->StorageKey.empty() ||
      !syspath::InTrash(node->Path) || node->Type != model::NodeTypeDir)
    return {};
  storage::DriverPtr drv = driverOf(storage_id);
  if (!drv) return {};
  storage::Driver* primary = drv.get();
  if (auto* rep = storage::AsReplicated(*drv)) primary = &rep->Primary();
  if (!storage::As<storage::TreeWalker>(*primary)) return {};
  std::vector<std::string> out;
  for (const auto& p : {node->Path, node->StorageKey})
    if (!p.empty()) out.push_back(p);
  return out;
}

base::Status Service::PurgeOne(const base::Context& ctx, int64_t node_id) {
  if (!Store) return base::Fail(ErrNotInitialised);
  auto node = TRY(Store->GetNode(ctx, node_id));
  if (!node.DeletedAt) return base::Fail(ErrNotInTrash);
  return purgeOne(ctx, node);
}

void Service::forgetHistory(const base::Context& ctx, storage::Driver* drv, int64_t node_id,
                            const std::vector<std::string>& keys) {
  if (drv && !keys.empty()) versioning::Forget(ctx, drv, node_id, keys, log_);
}

base::Status Service::purgeOne(const base::Context& ctx, const model::Node& row) {
  bool folder = row.Type == model::NodeTypeDir;
  if (folder) {
    purgeDirDescendants(ctx, row);
    auto live = Store->ListNodesByParent(ctx, row.StorageID, row.ID);
    if (!live) return base::Fail(base::Wrapf(live.error(), "trash: list the rows under folder {}", row.ID));
    if (!live->empty()) {
      return base::Fail(base::Errorf("{}: folder {} ({}) still has {}", ErrLiveRows.message(), row.ID, row.Path,
                                     live->size())
                            .WithSentinel(ErrLiveRows));
    }
  }
  std::vector<std::string> keys;
  if (row.Type == model::NodeTypeFile) keys = versioning::Keys(ctx, Store.get(), row.ID);
  storage::DriverPtr drv = driverOf(row.StorageID);
  if (syspath::InTrash(row.Path)) {
    if (auto* del = drv ? storage::As<storage::Deleter>(*drv) : nullptr) {
      if (row.Type == model::NodeTypeFile) {
        if (auto st = del->Delete(ctx, row.Path); !st && !base::Is(st.error(), storage::ErrNotFound)) {
          log_.Warn("trash storage delete failed", {{"node_id", row.ID}, {"err", st.error()}});
        }
      } else {
        cleanupMarkers(ctx, *drv, row.Path);
      }
    }
  } else {
    log_.Info("trash purge: row was deleted in place; leaving its path alone",
              {{"node_id", row.ID}, {"path", row.Path}});
  }
  (void)Store->DeleteNodeCommentsByNode(ctx, row.ID);
  if (Reclaim) Reclaim(ctx, row.ID);
  TRY(Store->HardDeleteNode(ctx, row.ID));
  forgetHistory(ctx, drv.get(), row.ID, keys);
  return base::Ok();
}

void Service::purgeDirDescendants(const base::Context& ctx, const model::Node& folder) {
  // The trashed rows below the folder, by the range of its path: the files
  // in batches (their storage entries, rows and kept versions a batch at a
  // time, as an emptying purges them), then the folders and links below in
  // one transaction.
  auto under = Store->ListNodesUnder(ctx, folder.StorageID, folder.Path, true);
  if (!under) {
    log_.Warn("trash purge: list the rows below a folder", {{"node_id", folder.ID}, {"err", under.error()}});
    return;
  }
  std::vector<model::Node> files, rest;
  for (auto& n : *under) {
    if (n.ID == folder.ID || !n.DeletedAt) continue;
    (n.Type == model::NodeTypeFile ? files : rest).push_back(std::move(n));
  }
  PurgeResult tally;
  for (size_t at = 0; at < files.size(); at += static_cast<size_t>(kPurgeBatch)) {
    size_t end = std::min(files.size(), at + static_cast<size_t>(kPurgeBatch));
    purgeFiles(ctx, std::vector<model::Node>(std::make_move_iterator(files.begin() + static_cast<ptrdiff_t>(at)),
                                             std::make_move_iterator(files.begin() + static_cast<ptrdiff_t>(end))),
               nullptr, tally);
  }
  if (rest.empty()) return;
  std::stable_sort(rest.begin(), rest.end(), [](const model::Node& a, const model::Node& b) {
    return slashes(base::Trim(a.Path, "/")) > slashes(base::Trim(b.Path, "/"));
  });
  db::IDs ids;
  ids.reserve(rest.size());
  for (const auto& n : rest) {
    if (Reclaim) Reclaim(ctx, n.ID);
    ids.push_back(n.ID);
  }
  auto gone = Store->WithTx(ctx, [&](const base::Context& tx) -> base::Status {
    TRY(Store->DeleteNodeCommentsByNodes(tx, ids));
    TRY(Store->HardDeleteNodes(tx, ids));
    return base::Ok();
  });
  if (!gone) {
    log_.Warn("trash purge: the folders below a folder", {{"node_id", folder.ID}, {"err", gone.error()}});
    for (const auto& n : rest) (void)Store->HardDeleteNode(ctx, n.ID);
  }
}

base::Status Service::acquireSweep(const base::Context& ctx) {
  // Registered before the lock is taken: an ended context runs it at once.
  auto reg = ctx.OnCancel([this] {
    std::lock_guard g(sweepMu_);
    sweepCv_.notify_all();
  });
  std::unique_lock lk(sweepMu_);
  sweepCv_.wait(lk, [&] { return !sweeping_ || ctx.Done(); });
  lk.unlock();
  reg.Unregister();
  lk.lock();
  if (!sweeping_ && !ctx.Done()) {
    sweeping_ = true;
    return base::Ok();
  }
  return ctx.Err();
}

void Service::releaseSweep() {
  std::lock_guard lk(sweepMu_);
  sweeping_ = false;
  sweepCv_.notify_all();
}

void Service::purgeFiles(const base::Context& ctx, const std::vector<model::Node>& rows, const ProgressFunc& progress,
                         PurgeResult& out) {
  if (rows.empty()) return;
  // As for one row, the storage first: the kept versions read, the files
  // deleted, then the rows and their comments in one transaction of a few
  // statements, then the kept versions deleted.
  db::IDs ids;
  ids.reserve(rows.size());
  for (const auto& row : rows) ids.push_back(row.ID);
  auto keys = versioning::KeysOf(ctx, *Store, ids);
  base::Status st = keys ? base::Ok() : base::Status(base::Fail(keys.error()));
  std::map<int64_t, storage::DriverPtr> drivers;
  if (st) {
    // The files of each storage go together where its driver takes many.
    std::map<int64_t, std::vector<const model::Node*>> inTrash;
    for (const auto& row : rows) {
      auto [d, fresh] = drivers.try_emplace(row.StorageID);
      if (fresh) d->second = driverOf(row.StorageID);
      if (syspath::InTrash(row.Path)) {
        inTrash[row.StorageID].push_back(&row);
      } else {
        log_.Info("trash purge: row was deleted in place; leaving its path alone",
                  {{"node_id", row.ID}, {"path", row.Path}});
      }
    }
    for (const auto& [storageID, files] : inTrash) {
      storage::Driver* drv = drivers[storageID].get();
      std::vector<base::Status> gone;
      if (auto* bulk = drv ? storage::As<storage::BulkDeleter>(*drv) : nullptr) {
        std::vector<std::string> paths;
        paths.reserve(files.size());
        for (const auto* row : files) paths.push_back(row->Path);
        gone = bulk->DeleteAll(ctx, paths);
      } else if (auto* del = drv ? storage::As<storage::Deleter>(*drv) : nullptr) {
        for (const auto* row : files) gone.push_back(del->Delete(ctx, row->Path));
      }
      for (size_t i = 0; i < gone.size() && i < files.size(); ++i) {
        if (!gone[i] && !base::Is(gone[i].error(), storage::ErrNotFound))
          log_.Warn("trash storage delete failed", {{"node_id", files[i]->ID}, {"err", gone[i].error()}});
      }
    }
    if (Reclaim)
      for (const auto& row : rows) Reclaim(ctx, row.ID);
    st = Store->WithTx(ctx, [&](const base::Context& tx) -> base::Status {
      TRY(Store->DeleteNodeCommentsByNodes(tx, ids));
      TRY(Store->HardDeleteNodes(tx, ids));
      return base::Ok();
    });
  }
  for (const auto& row : rows) {
    base::Status one = st;
    if (!st) {
      // The batch left every row in place: one at a time (a file already
      // gone from the storage counts as purged).
      one = purgeOne(ctx, row);
    } else if (auto k = keys->find(row.ID); k != keys->end()) {
      forgetHistory(ctx, drivers[row.StorageID].get(), row.ID, k->second);
    }
    purgeCounted(log_, row, one, progress, out);
  }
  if (!st) log_.Warn("trash purge batch failed; purged row by row", {{"rows", static_cast<int64_t>(rows.size())},
                                                                      {"err", st.error()}});
}

base::Status Service::purgeOlderThan(const base::Context& ctx, base::Time cutoff, const db::OptIDs& reach,
                                     const ProgressFunc& progress, PurgeResult& out) {
  if (!Store) return base::Fail(ErrNotInitialised);
  if (reach && reach->empty()) return base::Ok();
  base::Context detached = base::WithoutCancel(ctx);
  int64_t last = 0;
  std::vector<model::Node> files;
  auto flush = [&] {
    purgeFiles(detached, files, progress, out);
    files.clear();
  };
  for (;;) {
    auto page = Store->ListTrashedExpired(ctx, cutoff, reach, last, kExpiredPage);
    if (!page) {
      flush();
      return base::Fail(base::Wrap(page.error(), "trash: list"));
    }
    if (page->empty()) {
      flush();
      return base::Ok();
    }
    for (auto& row : *page) {
      last = row.ID;
      if (auto err = ctx.Err(); !err) {
        flush();
        return err;
      }
      if (reach && std::find(reach->begin(), reach->end(), row.StorageID) == reach->end()) continue;
      if (row.Type == model::NodeTypeFile) {
        files.push_back(std::move(row));
        if (static_cast<int64_t>(files.size()) >= kPurgeBatch) flush();
        continue;
      }
      flush();
      purgeCounted(log_, row, purgeOne(detached, row), progress, out);
    }
    if (static_cast<int64_t>(page->size()) < kExpiredPage) {
      flush();
      return base::Ok();
    }
  }
}

base::Result<PurgeResult> Service::PurgeExpired(const base::Context& ctx) {
  if (!Store) return base::Fail(ErrNotInitialised);
  TRY(acquireSweep(ctx));
  PurgeResult out;
  base::Time cutoff = base::Now() - std::chrono::hours(24) * RetentionDays(ctx);
  auto st = purgeOlderThan(ctx, cutoff, std::nullopt, nullptr, out);
  releaseSweep();
  if (!st) return base::Fail(st.error());
  return out;
}

void Service::RunDailyLoop(const base::Context& ctx, base::Duration interval) {
  if (interval <= base::Duration::zero()) interval = std::chrono::hours(24);
  while (!ctx.WaitFor(interval)) {
    auto r = PurgeExpired(ctx);
    if (!r) {
      if (!ctx.Done()) log_.Warn("trash purge run failed", {{"err", r.error()}});
    } else if (r->Deleted > 0 || r->Failed > 0) {
      log_.Info("trash purge complete",
                {{"scanned", r->Scanned}, {"deleted", r->Deleted}, {"failed", r->Failed}, {"bytes", r->Bytes}});
    }
  }
}

}  // namespace tavmo::trash
