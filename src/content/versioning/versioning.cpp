#include "content/versioning/versioning.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "base/defer.h"
#include "base/strings.h"
#include "catalogue/db/durability.h"
#include "catalogue/db/not_found.h"
#include "kit/pathkey/pathkey.h"
#include "backends/storage/guards.h"
#include "catalogue/db/store.h"
#include "kit/syspath/syspath.h"

namespace tavmo::versioning {

namespace {

// How often a snapshot takes the next number after another writer took
// the one it read.
constexpr int kNumberAttempts = 8;

// A whole number of 0 or more, or nothing.
std::optional<int64_t> parseCount(std::string_view text) {
  text = base::TrimSpace(text);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || v < 0) return std::nullopt;
  return v;
}

std::string liveKey(const model::Node& n) { return n.StorageKey.empty() ? n.Path : n.StorageKey; }

// The first and the longest pause between two asks for a file another
// server holds.
constexpr base::Duration kHoldPollFirst = std::chrono::milliseconds(5);
constexpr base::Duration kHoldPollMost = std::chrono::milliseconds(200);
// How long letting go of a hold may take once the writer is done (its own
// context may have ended by then).
constexpr base::Duration kReleaseTime = base::seconds(10);

int64_t leaseSeconds() { return std::chrono::duration_cast<std::chrono::seconds>(kHoldLease).count(); }

// A hold's row is taken and let go without waiting for the disk: it keeps
// writers of several servers apart while they run, and a hold a power loss
// took back is one no writer holds any more (a start drops this server's
// holds, a lease runs out). The version row it guards still commits with
// its own wait.
base::Result<bool> holdRowWrite(db::Store& store, const base::Context& ctx,
                                const std::function<base::Result<bool>(const base::Context&)>& write) {
  base::Result<bool> out = false;
  auto st = store.WithTx(db::WithoutDiskWait(ctx), [&](const base::Context& tctx) -> base::Status {
    out = write(tctx);
    if (!out) return base::Fail(out.error());
    return base::Ok();
  });
  if (!st) return base::Fail(st.error());
  return out;
}

}  // namespace

// The holds of this process: the files its writers hold (they take turns
// here before asking the catalogue), the catalogue holds whose letting go
// failed (let go again by the lease loop), and what the tokens are made of.
struct Service::holds {
  using key = std::pair<int64_t, std::string>;
  struct left {
    int64_t storage = 0;
    std::string hash, token;
  };

  std::mutex mu;
  std::condition_variable cv;
  std::set<key> busy;
  std::vector<left> unreleased;
  int64_t live = 0;
  std::string serverID;
  std::atomic<uint64_t> next{0};
  const uint64_t started =
      static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());

  std::string token() { return fmt::format("{:x}-{:x}", started, next.fetch_add(1) + 1); }
  void unbusy(const key& k) {
    {
      std::lock_guard lk(mu);
      busy.erase(k);
    }
    cv.notify_all();
  }
};

base::Context WithoutHistory(const base::Context& ctx) { return base::WithValue(ctx, skipKey, true); }

base::Context KeepingEvenThrottled(const base::Context& ctx) { return base::WithValue(ctx, wholeKey, true); }

std::string nodeDir(int64_t node_id) { return std::string(syspath::kVersions) + "/" + std::to_string(node_id); }

std::string versionKey(int64_t node_id, int64_t n) { return nodeDir(node_id) + "/" + std::to_string(n); }

bool isInternalPath(std::string_view path) {
  std::string clean = base::CleanPath("/" + std::string(base::TrimSpace(path)));
  if (clean == "/") return true;
  return syspath::Hidden(clean);
}

Service::Service(std::shared_ptr<db::Store> store, StorageResolver resolver, base::Logger log)
    : Store(std::move(store)),
      Resolver(std::move(resolver)),
      log_(std::move(log)),
      holds_(std::make_shared<holds>()),
      plainBody_(std::make_shared<filebody::Resolver>(nullptr, nullptr)) {}

int64_t Service::settingInt(const base::Context& ctx, std::string_view key, int64_t fallback) {
  auto v = Store->GetSetting(ctx, key);
  if (!v) return fallback;
  return parseCount(*v).value_or(fallback);
}

int64_t Service::KeepN(const base::Context& ctx) {
  if (!Store) return 0;
  return settingInt(ctx, "versions.keep_n", 0);
}

std::shared_ptr<std::mutex> Service::lockNode(int64_t node_id) {
  std::lock_guard lk(locksMu_);
  for (auto it = locks_.begin(); it != locks_.end();) {
    if (it->second.expired()) it = locks_.erase(it);
    else ++it;
  }
  auto& slot = locks_[node_id];
  auto mu = slot.lock();
  if (!mu) {
    mu = std::make_shared<std::mutex>();
    slot = mu;
  }
  return mu;
}

bool Service::throttled(const base::Context& ctx, const model::Node& node) {
  int64_t maxBytes = settingInt(ctx, kMaxBytesSetting, kDefaultMaxBytes);
  if (maxBytes > 0 && node.Size > maxBytes) {
    log_.Debug("versioning: file over the snapshot size limit; no version kept",
               {{"node", node.ID}, {"size", node.Size}, {"limit", maxBytes}});
    return true;
  }
  if (const bool* whole = base::Value(ctx, wholeKey); whole && *whole) return false;
  int64_t minSeconds = settingInt(ctx, kMinIntervalSetting, kDefaultMinIntervalSeconds);
  if (minSeconds <= 0) return false;
  auto rows = Store->ListNodeVersions(ctx, node.ID);
  if (!rows || rows->empty()) return false;
  return base::Now() - rows->front().CreatedAt < base::seconds(minSeconds);
}

base::Result<writehook::Hold> Service::GuardOverwrite(const base::Context& ctx, int64_t storage_id,
                                                      std::string_view path) {
  using writehook::Hold;
  if (!Store || isInternalPath(path)) return Hold();
  if (const bool* skip = base::Value(ctx, skipKey); skip && *skip) return Hold();
  const std::string hash = pathkey::Hash(storage_id, path);
  auto node = Store->GetNodeByPath(ctx, storage_id, hash);
  if (!node) {
    if (db::IsNotFound(node.error())) return Hold();
    return base::Fail(base::Wrapf(node.error(), "versioning: lookup {}", base::Quote(path)));
  }
  if (node->Type != model::NodeTypeFile) return Hold();
  // Held from before the snapshot until the caller's content has landed:
  // a writer waiting here snapshots what the one before it wrote.
  Hold hold = TRY(holdFile(ctx, storage_id, hash));
  auto fresh = Store->GetNodeByPath(ctx, storage_id, hash);
  if (!fresh) {
    if (db::IsNotFound(fresh.error())) return Hold();
    return base::Fail(base::Wrap(fresh.error(), "versioning: get node"));
  }
  if (fresh->Type != model::NodeTypeFile || throttled(ctx, *fresh)) return Hold();
  auto mu = lockNode(fresh->ID);
  std::lock_guard lk(*mu);
  TRY(snapshotLocked(ctx, *fresh));
  return hold;
}

base::Result<writehook::Hold> Service::holdFile(const base::Context& ctx, int64_t storage_id,
                                                const std::string& hash) {
  std::shared_ptr<holds> h = holds_;
  const holds::key k{storage_id, hash};
  const auto until = std::chrono::steady_clock::now() + kHoldWait;
  {
    std::unique_lock lk(h->mu);
    while (h->busy.contains(k)) {
      if (ctx.Done()) return base::Fail(base::Wrap(ctx.Err().error(), "versioning: waiting for the file"));
      if (std::chrono::steady_clock::now() >= until) return base::Fail(ErrHeld);
      h->cv.wait_for(lk, std::chrono::milliseconds(100));
    }
    h->busy.insert(k);
  }
  base::Defer unbusy{[&] {
    if (h) h->unbusy(k);
  }};
  std::string server;
  {
    std::lock_guard lk(h->mu);
    server = h->serverID;
  }
  const std::string token = h->token();
  for (base::Duration pause = kHoldPollFirst;;) {
    const int64_t now = base::UnixSeconds(base::Now());
    auto taken = holdRowWrite(*Store, ctx, [&](const base::Context& tctx) {
      return Store->TakeFileHold(tctx, storage_id, hash, server, token, now, now + leaseSeconds());
    });
    if (!taken) return base::Fail(base::Wrap(taken.error(), "versioning: hold the file"));
    if (*taken) break;
    if (std::chrono::steady_clock::now() >= until) return base::Fail(ErrHeld);
    if (ctx.WaitFor(pause)) return base::Fail(base::Wrap(ctx.Err().error(), "versioning: waiting for the file"));
    pause = std::min(pause * 2, kHoldPollMost);
  }
  {
    std::lock_guard lk(h->mu);
    ++h->live;
  }
  return writehook::Hold([h = std::exchange(h, nullptr), k, token, store = Store, log = log_] {
    auto [rctx, cancel] = base::WithTimeout(base::Background(), kReleaseTime);
    auto gone = holdRowWrite(*store, rctx, [&](const base::Context& tctx) {
      return store->ReleaseFileHold(tctx, k.first, k.second, token);
    });
    cancel();
    {
      std::lock_guard lk(h->mu);
      --h->live;
      if (!gone) h->unreleased.push_back({k.first, k.second, token});
    }
    if (!gone) log.Warn("versioning: a file's hold could not be let go; tried again shortly",
                        {{"storage", k.first}, {"err", gone.error()}});
    h->unbusy(k);
  });
}

void Service::SetServerID(std::string id) {
  std::lock_guard lk(holds_->mu);
  holds_->serverID = std::move(id);
}

base::Result<int64_t> Service::ForgetLeftHolds(const base::Context& ctx) {
  if (!Store) return int64_t{0};
  std::string server;
  {
    std::lock_guard lk(holds_->mu);
    server = holds_->serverID;
  }
  if (server.empty()) return int64_t{0};
  return Store->DropServerFileHolds(ctx, server);
}

int64_t Service::LiveHolds() {
  std::lock_guard lk(holds_->mu);
  return holds_->live;
}

void Service::RunHoldLeases(const base::Context& ctx, base::Duration every) {
  if (every <= base::Duration::zero()) every = kHoldRenewEvery;
  while (Store && !ctx.WaitFor(every)) {
    std::vector<holds::left> retry;
    std::string server;
    int64_t live = 0;
    {
      std::lock_guard lk(holds_->mu);
      retry.swap(holds_->unreleased);
      server = holds_->serverID;
      live = holds_->live;
    }
    std::vector<holds::left> still;
    for (auto& l : retry) {
      if (!Store->ReleaseFileHold(ctx, l.storage, l.hash, l.token)) still.push_back(std::move(l));
    }
    if (!still.empty()) {
      std::lock_guard lk(holds_->mu);
      for (auto& l : still) holds_->unreleased.push_back(std::move(l));
    }
    // Only live holds are renewed: one whose letting go keeps failing runs
    // out by its lease.
    if (live == 0) continue;
    if (auto renewed = Store->RenewFileHolds(ctx, server, base::UnixSeconds(base::Now()) + leaseSeconds());
        !renewed) {
      log_.Warn("versioning: the leases of this server's holds could not be renewed", {{"err", renewed.error()}});
    }
  }
}

base::Result<std::optional<model::NodeVersion>> Service::Snapshot(const base::Context& ctx, int64_t node_id) {
  if (!Store || !Resolver) return base::Fail(ErrNotInitialised);
  auto mu = lockNode(node_id);
  std::lock_guard lk(*mu);
  auto node = Store->GetNode(ctx, node_id);
  if (!node) return base::Fail(base::Wrap(node.error(), "versioning: get node"));
  return snapshotLocked(ctx, *node);
}

base::Result<std::optional<model::NodeVersion>> Service::snapshotLocked(const base::Context& ctx,
                                                                        const model::Node& node) {
  using None = std::optional<model::NodeVersion>;
  if (!Resolver) return base::Fail(ErrNotInitialised);
  if (node.Type != model::NodeTypeFile) return None();
  std::string live = liveKey(node);
  if (live.empty() || isInternalPath(live)) return None();
  auto drv = Resolver(node.StorageID);
  if (!drv) return base::Fail(base::Wrap(drv.error(), "versioning: resolve storage"));
  if (auto st = (*drv)->Stat(ctx, live); !st) {
    if (base::Is(st.error(), storage::ErrNotFound)) return None();
    return base::Fail(base::Wrap(st.error(), "versioning: stat live"));
  }
  // The number is taken first, by its row: another server snapshotting
  // the same file at once gets the unique key's refusal and the next
  // number, so no two snapshots ever share a number or a key.
  model::NodeVersion v;
  v.NodeID = node.ID;
  v.Size = node.Size;
  v.Etag = node.Etag;
  std::optional<model::NodeVersion> row;
  for (int attempt = 0; !row; ++attempt) {
    auto n = Store->NextNodeVersionNumber(ctx, node.ID);
    if (!n) return base::Fail(base::Wrap(n.error(), "versioning: next number"));
    v.VersionN = *n;
    v.StorageKey = versionKey(node.ID, *n);
    auto made = Store->CreateNodeVersion(ctx, v);
    if (made) {
      row = std::move(*made);
    } else if (!db::IsDuplicate(made.error()) || attempt >= kNumberAttempts) {
      return base::Fail(base::Wrap(made.error(), "versioning: persist row"));
    }
  }
  if (auto st = copyOrStream(ctx, *drv, node.StorageID, live, row->StorageKey); !st) {
    if (auto gone = Store->DeleteNodeVersion(ctx, row->ID); !gone)
      log_.Warn("versioning: the row of a failed snapshot stays", {{"version", row->ID}, {"err", gone.error()}});
    return base::Fail(base::Wrap(st.error(), "versioning: snapshot copy"));
  }
  int64_t keep = KeepN(ctx);
  (void)Cleanup(ctx, node.ID, keep > 0 ? keep : kDefaultKeep);
  return None(std::move(*row));
}

base::Status Service::copyOrStream(const base::Context& ctx, const storage::DriverPtr& drv, int64_t storage_id,
                                   std::string_view from, std::string_view to) {
  TRY(storage::EnsureFileTarget(ctx, drv.get(), to));
  filebody::Resolver& body = Body ? *Body : *plainBody_;
  filebody::Source src = TRY(body.Resolve(ctx, drv, storage_id, from, nullptr));
  if (auto* cp = storage::As<storage::Copier>(drv); cp && !src.Staged) {
    auto st = cp->Copy(ctx, from, to);
    if (st) return base::Ok();
    if (!base::Is(st.error(), storage::ErrUnsupported)) return st;
  }
  auto* w = storage::As<storage::Writer>(drv);
  if (!w) return base::Fail(storage::Detail(storage::ErrUnsupported, "driver lacks Writer"));
  storage::Reader r = TRY(src.Open(ctx));
  int64_t size = src.Size();
  if (size < 0) {
    if (auto obj = src.Stat(ctx)) size = obj->Size;
  }
  auto st = w->Write(ctx, to, *r, size);
  (void)r->Close();
  return st;
}

base::Result<std::vector<model::NodeVersion>> Service::List(const base::Context& ctx, int64_t node_id) {
  if (!Store) return base::Fail(ErrNotInitialised);
  return Store->ListNodeVersions(ctx, node_id);
}

base::Status Service::PutBack(const base::Context& ctx, int64_t storage_id, const model::NodeVersion& v,
                              std::string_view live) {
  if (!Resolver) return base::Fail(ErrNotInitialised);
  auto drv = Resolver(storage_id);
  if (!drv) return base::Fail(base::Wrap(drv.error(), "versioning: resolve storage"));
  return copyOrStream(ctx, *drv, storage_id, v.StorageKey, live);
}

base::Status Service::Restore(const base::Context& ctx, int64_t node_id, int64_t version_id, bool pre_snapshot) {
  if (!Store || !Resolver) return base::Fail(ErrNotInitialised);
  auto node = Store->GetNode(ctx, node_id);
  if (!node) return base::Fail(base::Wrap(node.error(), "versioning: get node"));
  auto v = Store->GetNodeVersion(ctx, version_id);
  if (!v) return base::Fail(base::Wrap(v.error(), "versioning: get version"));
  if (v->NodeID != node->ID) return base::Fail(ErrOtherNode);
  auto drv = Resolver(node->StorageID);
  if (!drv) return base::Fail(base::Wrap(drv.error(), "versioning: resolve storage"));
  std::string live = liveKey(*node);
  if (live.empty()) return base::Fail(ErrNoLivePath);
  if (pre_snapshot) {
    if (auto s = Snapshot(ctx, node_id); !s) return base::Fail(base::Wrap(s.error(), "versioning: pre-restore snapshot"));
  }
  if (auto st = copyOrStream(ctx, *drv, node->StorageID, v->StorageKey, live); !st) {
    return base::Fail(base::Wrap(st.error(), "versioning: restore copy"));
  }
  if (auto st = Store->UpdateNodeMeta(ctx, node->ID, v->Size, node->Mime, v->Etag, node->DBMtime); !st) {
    return base::Fail(base::Wrap(st.error(), "versioning: update node meta"));
  }
  return base::Ok();
}

base::Result<int64_t> Service::Cleanup(const base::Context& ctx, int64_t node_id, int64_t keep) {
  if (!Store) return base::Fail(ErrNotInitialised);
  if (keep <= 0) keep = kDefaultKeep;
  auto removed = Store->DeleteOldNodeVersions(ctx, node_id, keep);
  if (!removed) return base::Fail(base::Wrap(removed.error(), "versioning: delete old"));
  if (removed->empty()) return int64_t{0};
  auto node = Store->GetNode(ctx, node_id);
  if (node && Resolver) {
    if (auto drv = Resolver(node->StorageID)) {
      if (auto* del = storage::As<storage::Deleter>(*drv)) {
        for (const auto& v : *removed)
          if (!v.StorageKey.empty()) (void)del->Delete(ctx, v.StorageKey);
      }
    }
  }
  return static_cast<int64_t>(removed->size());
}

base::Status Service::HardDeleteVersion(const base::Context& ctx, int64_t version_id) {
  if (!Store || !Resolver) return base::Fail(ErrNotInitialised);
  auto v = Store->GetNodeVersion(ctx, version_id);
  if (!v) return base::Fail(base::Wrap(v.error(), "versioning: get version"));
  if (auto node = Store->GetNode(ctx, v->NodeID)) {
    if (auto drv = Resolver(node->StorageID)) {
      if (auto* del = storage::As<storage::Deleter>(*drv); del && !v->StorageKey.empty())
        (void)del->Delete(ctx, v->StorageKey);
    }
  }
  return Store->DeleteNodeVersion(ctx, version_id);
}

base::Result<RetentionResult> Service::RunRetentionOnce(const base::Context& ctx) {
  RetentionResult out;
  if (!Store) return out;
  out.KeepN = KeepN(ctx);
  if (out.KeepN == 0) return out;
  auto ids = Store->ListNodeIDsWithVersions(ctx);
  if (!ids) return base::Fail(ids.error());
  for (int64_t id : *ids) {
    auto n = Cleanup(ctx, id, out.KeepN);
    if (!n) {
      log_.Warn("version retention: cleanup failed", {{"node", id}, {"err", n.error()}});
      ++out.Failed;
    } else {
      out.Deleted += *n;
    }
  }
  out.Nodes = static_cast<int64_t>(ids->size());
  return out;
}

void Service::RunRetentionLoop(const base::Context& ctx, base::Duration interval) {
  if (interval <= base::Duration::zero()) interval = std::chrono::hours(24);
  while (!ctx.WaitFor(interval)) {
    auto r = RunRetentionOnce(ctx);
    if (!r) {
      log_.Warn("version retention run failed", {{"err", r.error()}});
    } else if (r->Deleted > 0 || r->Failed > 0) {
      log_.Info("version retention complete",
                {{"keep_n", r->KeepN}, {"nodes", r->Nodes}, {"deleted", r->Deleted}, {"failed", r->Failed}});
    }
  }
}

std::vector<std::string> Keys(const base::Context& ctx, db::Store* store, int64_t node_id) {
  std::vector<std::string> out;
  if (!store) return out;
  auto rows = store->ListNodeVersions(ctx, node_id);
  if (!rows) return out;
  for (auto& v : *rows)
    if (!v.StorageKey.empty()) out.push_back(std::move(v.StorageKey));
  return out;
}

base::Result<db::IDMap<std::vector<std::string>>> KeysOf(const base::Context& ctx, db::Store& store,
                                                         const db::IDs& node_ids) {
  db::IDMap<std::vector<std::string>> out;
  auto all = TRY(store.ListNodeVersionsByNodes(ctx, node_ids));
  for (auto& [node, rows] : all) {
    std::vector<std::string> keys;
    for (auto& v : rows)
      if (!v.StorageKey.empty()) keys.push_back(std::move(v.StorageKey));
    if (!keys.empty()) out.emplace(node, std::move(keys));
  }
  return out;
}

void Forget(const base::Context& ctx, storage::Driver* drv, int64_t node_id, const std::vector<std::string>& keys,
            const base::Logger& log) {
  if (!drv || keys.empty()) return;
  auto* del = storage::As<storage::Deleter>(*drv);
  if (!del) return;
  std::string dir = nodeDir(node_id);
  for (const auto& raw : keys) {
    std::string key(base::Trim(base::CleanPath("/" + raw), "/"));
    if (!key.starts_with(dir + "/")) {
      log.Warn("versioning: a version row names a key outside its node's history; left alone",
               {{"node", node_id}, {"key", raw}});
      continue;
    }
    if (auto st = del->Delete(ctx, key); !st && !base::Is(st.error(), storage::ErrNotFound)) {
      log.Warn("versioning: could not delete the snapshot of a file gone for good",
               {{"node", node_id}, {"key", key}, {"err", st.error()}});
    }
  }
  if (auto left = drv->List(ctx, dir); left && left->empty()) (void)del->Delete(ctx, dir);
}

}  // namespace tavmo::versioning
