// Changes reported from outside: targeted folder rescans and the hand-over
// of watch agents' batches.
#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "base/defer.h"
#include "base/strings.h"
#include "catalogue/db/not_found.h"
#include "catalogue/db/store.h"
#include "catalogue/db/store_codecs.h"
#include "content/quota/quota.h"
#include "content/sync/foldersize.h"
#include "content/sync/lazy.h"
#include "content/sync/syncer.h"
#include "content/sync/watchset.h"
#include "kit/pathkey/pathkey.h"
#include "kit/syspath/syspath.h"

namespace tavmo::sync {

namespace {

constexpr double kRescanGuardShare = 0.7;
constexpr base::Duration kBackgroundScanLimit = base::hours(6);

base::Error sentinelError(const base::Sentinel& s, std::string_view detail) {
  return base::Errorf("{}: {}", s.message(), detail).WithSentinel(s);
}

}  // namespace

void to_json(nlohmann::json& j, const FolderRescan& r) {
  j = nlohmann::json{{"path", r.Path},       {"scanned", r.Scanned}, {"added", r.Added},
                     {"updated", r.Updated}, {"removed", r.Removed}, {"reconciled", r.Reconciled}};
  if (!r.RemovalSkipped.empty()) j["removal_skipped"] = r.RemovalSkipped;
}

base::Result<std::string> ScopePath(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return base::Fail(sentinelError(kErrNotAFolder, "the path contains a NUL byte"));
  std::string slashed(path);
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  for (size_t start = 0; start <= slashed.size();) {
    size_t end = slashed.find('/', start);
    if (end == std::string::npos) end = slashed.size();
    if (std::string_view(slashed).substr(start, end - start) == "..")
      return base::Fail(sentinelError(kErrNotAFolder, base::Quote(path) + " climbs out with \"..\""));
    start = end + 1;
  }
  std::string cleaned = base::CleanPath("/" + std::string(path));
  if (cleaned == "/") return std::string();
  for (const auto& seg : syspath::Segments(cleaned)) {
    if (seg == syspath::kThumbs || seg == syspath::kVersions || seg == syspath::kTrash || seg == syspath::kDrafts)
      return base::Fail(
          sentinelError(kErrNotAFolder, cleaned + " is tavmo's own bookkeeping, not a folder of the storage"));
  }
  return cleaned;
}

std::vector<std::string> outermostFolders(std::vector<std::string> folders) {
  std::sort(folders.begin(), folders.end());
  std::vector<std::string> kept;
  for (auto& f : folders) {
    if (f == "/") return {"/"};
    bool inside = false;
    for (const auto& k : kept) {
      if (f == k || (f.size() > k.size() && f.starts_with(k) && f[k.size()] == '/')) {
        inside = true;
        break;
      }
    }
    if (!inside) kept.push_back(std::move(f));
  }
  return kept;
}

std::string parentFolder(std::string_view folder) {
  auto cut = folder.rfind('/');
  if (cut == std::string_view::npos) return "/";
  return db::CatalogueFolderPath(folder.substr(0, cut));
}

std::pair<base::Context, base::CancelFunc> storageSyncer::bound(const base::Context& c) {
  auto [b, cancel] = base::WithCancel(c);
  auto reg = std::make_shared<base::CancelRegistration>(ctx.OnCancel(cancel));
  return {b, [reg, cancel = cancel] {
            reg->Unregister();
            cancel();
          }};
}

std::pair<FolderRescan, base::Status> storageSyncer::rescanFolder(const base::Context& parent,
                                                                  const std::string& folder) {
  FolderRescan res;
  res.Path = folder;
  if (!tryRun()) return {res, base::Fail(kErrRunInProgress)};
  base::Defer release{[this] { releaseRun(); }};
  // Rows a rescan adds or changes are nobody's, whoever asked for it.
  base::Context c = quota::WithActor(quota::WithOwner(parent, 0), 0);

  auto row = store->GetNodeByPath(c, storage.ID, pathkey::Hash(storage.ID, folder));
  if (!row) {
    if (db::IsNotFound(row.error())) return {res, base::Fail(sentinelError(kErrFolderNotCatalogued, folder))};
    return {res, base::Fail(row.error())};
  }
  if (row->Type != model::NodeTypeDir) return {res, base::Fail(sentinelError(kErrPathIsFile, folder))};
  const base::Time start = base::FromUnixSeconds(base::UnixSeconds(base::Now()));
  auto held = store->CountLiveNodesUnder(c, storage.ID, folder);
  if (!held) return {res, base::Fail(held.error())};

  walkCounts counts;
  std::unordered_set<std::string> links;
  walked w = walk(c, folder, row->ID, counts, lister(c, folder), &links, pathDepth(folder));
  res.Scanned = w.seen;
  res.Added = counts.added;
  res.Updated = counts.updated;
  res.Reconciled = counts.reconciled;
  if (!w.err) return {res, w.err};
  if (c.Done()) return {res, c.Err()};

  auto stale = store->ListStaleNodesUnder(c, storage.ID, folder, start);
  if (!stale) return {res, base::Fail(stale.error())};
  int64_t catalogued = *held;
  for (const auto& n : *stale)
    if (rule.Skips(n.Path)) catalogued--;
  if (counts.partial) {
    res.RemovalSkipped = "part of the folder could not be listed; nothing was removed";
  } else if (catalogued == 0 ||
             kRescanGuardShare * static_cast<double>(catalogued) <= static_cast<double>(res.Scanned)) {
    res.Removed = tombstone(c, *stale, start);
  } else {
    res.RemovalSkipped = fmt::format(
        "the listing saw {} of the {} entries the catalogue holds below this folder, under 70%; nothing was removed",
        res.Scanned, catalogued);
  }
  if (!res.RemovalSkipped.empty()) {
    log.Warn("sync: folder rescan removed nothing",
             {{"storage", storage.Name}, {"path", folder}, {"why", res.RemovalSkipped}});
  }
  if (auto st = RecomputeFolderSizes(c, *store, storage.ID); !st) {
    log.Warn("sync: folder-size recompute", {{"storage", storage.Name}, {"err", st.error()}});
  }
  log.Info("sync: folder rescanned", {{"storage", storage.Name},
                                       {"path", folder},
                                       {"scanned", res.Scanned},
                                       {"added", res.Added},
                                       {"updated", res.Updated},
                                       {"removed", res.Removed},
                                       {"reconciled", res.Reconciled}});
  return {res, c.Err()};
}

std::pair<FolderRescan, base::Status> Worker::RescanFolder(const base::Context& ctx, int64_t storage_id,
                                                           std::string_view path) {
  FolderRescan res;
  auto scoped = ScopePath(path);
  if (!scoped) {
    res.Path = std::string(path);
    return {res, base::Fail(scoped.error())};
  }
  if (scoped->empty()) {
    res.Path = "/";
    return {res, base::Fail(sentinelError(kErrNotAFolder, "the storage root is a full scan"))};
  }
  res.Path = *scoped;
  auto s = find(storage_id);
  if (!s) return {res, base::Fail(kErrNoSyncer)};
  if (s->rule.Excluded(*scoped))
    return {res, base::Fail(sentinelError(kErrNotAFolder, *scoped + " is excluded from scanning on this storage"))};
  auto [b, cancel] = s->bound(ctx);
  auto out = s->rescanFolder(b, *scoped);
  cancel();
  return out;
}

ExternalOutcome Worker::ExternalChanges(const base::Context& ctx, int64_t storage_id,
                                        const std::vector<std::string>& folders) {
  return external(ctx, storage_id, folders, false);
}

ExternalOutcome Worker::ExternalResync(const base::Context& ctx, int64_t storage_id,
                                       const std::vector<std::string>& subtrees) {
  return external(ctx, storage_id, subtrees, true);
}

void refreshExternal(lazyCatalogue& lc, const std::vector<std::string>& folders, bool subtrees) {
  if (!subtrees) {
    for (const auto& f : folders) lc.request(f, kReasonWatch);
    return;
  }
  if (!lc.watch) return;
  std::set<std::string> asked;
  for (const auto& f : folders)
    for (const auto& w : lc.watch->within(f))
      if (asked.insert(w).second) lc.request(w, kReasonWatch);
}

ExternalOutcome Worker::external(const base::Context& ctx, int64_t storage_id, const std::vector<std::string>& given,
                                 bool subtrees) {
  auto s = find(storage_id);
  if (!s) return {{}, base::Fail(kErrNoSyncer)};
  std::vector<std::string> folders;
  std::set<std::string> seen;
  for (const auto& g : given) {
    auto scoped = ScopePath(g);
    if (!scoped) continue;
    std::string f = scoped->empty() ? "/" : *scoped;
    if (f != "/" && s->rule.Skips(f)) continue;
    if (seen.insert(f).second) folders.push_back(std::move(f));
  }
  if (folders.empty()) return {};
  if (auto lc = s->lazy.load()) {
    refreshExternal(*lc, folders, subtrees);
    return {};
  }
  return rescanEach(ctx, storage_id, folders);
}

ExternalOutcome Worker::rescanEach(const base::Context& ctx, int64_t storage_id,
                                   const std::vector<std::string>& given) {
  std::vector<std::string> folders = outermostFolders(given);
  for (size_t i = 0; i < folders.size(); i++) {
    auto st = rescanUp(ctx, storage_id, folders[i]);
    if (st) continue;
    const base::Error& err = st.error();
    if (base::Is(err, kErrRunInProgress))
      return {std::vector<std::string>(folders.begin() + static_cast<std::ptrdiff_t>(i), folders.end()), base::Ok()};
    if (base::Is(err, kErrNoSyncer)) return {{}, st};
    if (ctx.Done())
      return {std::vector<std::string>(folders.begin() + static_cast<std::ptrdiff_t>(i), folders.end()), ctx.Err()};
    log_.Warn("sync: a folder reported changed outside tavmo could not be rescanned",
              {{"storage", storage_id}, {"path", folders[i]}, {"err", err}});
  }
  return {};
}

base::Status Worker::rescanUp(const base::Context& ctx, int64_t storage_id, std::string folder) {
  while (folder != "/") {
    auto [res, st] = RescanFolder(ctx, storage_id, folder);
    if (!st && (base::Is(st.error(), kErrFolderNotCatalogued) || base::Is(st.error(), kErrPathIsFile))) {
      folder = parentFolder(folder);
      continue;
    }
    return st;
  }
  auto started = StartScan(storage_id, kBackgroundScanLimit);
  if (!started) return base::Fail(started.error());
  if (!*started) return base::Fail(kErrRunInProgress);
  return base::Ok();
}

}  // namespace tavmo::sync
