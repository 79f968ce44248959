#include "backends/replica/service.h"

#include "backends/replica/copy_window.h"

#include <sys/random.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <limits>
#include <mutex>
#include <set>
#include <thread>

#include "base/log.h"
#include "base/strings.h"
#include "catalogue/db/not_found.h"
#include "catalogue/db/store.h"
#include "catalogue/model/json.h"
#include "kit/syspath/syspath.h"

namespace tavmo::replica {

namespace {

constexpr int kMaxDepth = 64;
constexpr int kStreakProbe = 10;
constexpr int64_t kReconcilePage = 1000;
constexpr int64_t kReconcileMax = 100000;
constexpr base::Duration kCheckpointEvery = std::chrono::seconds(10);

base::Logger svcLog() { return base::DefaultLogger(); }

std::vector<std::string_view> segs(std::string_view p) {
  p = base::Trim(p, "/");
  std::vector<std::string_view> out;
  while (!p.empty()) {
    size_t i = p.find('/');
    out.push_back(p.substr(0, i));
    if (i == std::string_view::npos) break;
    p = p.substr(i + 1);
  }
  return out;
}

std::string childPath(std::string_view folder, std::string_view name) {
  std::string out(base::TrimRight(folder, "/"));
  out.push_back('/');
  out.append(name);
  return out;
}

std::string newLeaseOwner() {
  unsigned char b[8];
  if (getrandom(b, sizeof b, 0) == static_cast<ssize_t>(sizeof b)) {
    return base::HexEncode(std::string_view(reinterpret_cast<const char*>(b), sizeof b));
  }
  uint64_t n = static_cast<uint64_t>(base::UnixNanos(base::Now()));
  std::string out;
  do {
    out.insert(out.begin(), "0123456789abcdefghijklmnopqrstuvwxyz"[n % 36]);
    n /= 36;
  } while (n);
  return out;
}

struct WalkState {
  const base::Context& ctx;
  storage::Driver& d;
  std::string_view cursor;
  const Visit& visit;
  std::set<std::string> followed;

  base::Status dir(const std::string& folder, int depth) {
    auto list = d.List(ctx, folder);
    if (!list) {
      if (folder != "/" && base::Is(list.error(), storage::ErrNotFound)) return base::Ok();
      return base::Fail(list.error());
    }
    struct Entry {
      std::string name;
      storage::Object obj;
    };
    std::vector<Entry> entries;
    for (auto& o : *list) {
      std::string name = o.Name;
      if (name.empty()) {
        std::string_view p = base::TrimRight(o.Path, "/");
        size_t i = p.rfind('/');
        name = std::string(i == std::string_view::npos ? p : p.substr(i + 1));
      }
      if (name.empty() || name == "." || name == "/") continue;
      entries.push_back({std::move(name), std::move(o)});
    }
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
    for (auto& e : entries) {
      TRY(ctx.Err());
      std::string path = childPath(folder, e.name);
      if (syspath::InDir(path)) continue;
      if (e.obj.Kind == storage::KindDir) {
        if (!cursor.empty() && WalkBefore(path, cursor) && !IsAncestor(path, cursor)) continue;
        if (depth + 1 >= kMaxDepth) continue;
        if (auto it = e.obj.Metadata.find("link_target"); it != e.obj.Metadata.end() && !it->second.empty()) {
          if (!followed.insert(it->second).second) continue;
        }
        TRY(dir(path, depth + 1));
      } else if (e.obj.Kind == storage::KindFile) {
        if (!cursor.empty() && !WalkBefore(cursor, path)) continue;
        e.obj.Path = path;
        e.obj.Name = e.name;
        TRY(visit(path, e.obj));
      }
    }
    return base::Ok();
  }
};

}  // namespace

base::Error TargetDownError(const base::Error& cause) {
  return base::Wrap(cause, "replication target unreachable").WithPayload(TargetDown{});
}

bool IsTargetDown(const base::Error& err) { return base::As<TargetDown>(err) != nullptr; }

bool WalkBefore(std::string_view a, std::string_view b) {
  auto x = segs(a), y = segs(b);
  for (size_t i = 0; i < x.size() && i < y.size(); ++i) {
    if (x[i] != y[i]) return x[i] < y[i];
  }
  return x.size() < y.size();
}

bool IsAncestor(std::string_view folder, std::string_view path) {
  std::string pre(base::TrimRight(folder, "/"));
  pre.push_back('/');
  return path.size() > pre.size() && path.starts_with(pre);
}

base::Status WalkFiles(const base::Context& ctx, storage::Driver& d, std::string_view cursor, const Visit& visit) {
  WalkState w{ctx, d, cursor, visit, {}};
  return w.dir("/", 0);
}

int64_t PayloadInt(const nlohmann::json& v) {
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                          : static_cast<int64_t>(u);
  }
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (d >= 9.2e18) return std::numeric_limits<int64_t>::max();
    if (d <= -9.2e18) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(d);
  }
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    errno = 0;
    char* end = nullptr;
    long long n = std::strtoll(s.c_str(), &end, 10);
    if (s.empty() || end == s.c_str() || *end != '\0') return 0;
    return static_cast<int64_t>(n);
  }
  return 0;
}

void to_json(nlohmann::ordered_json& j, const InitialCopyStatus& v) {
  model::to_json(j, v.Copy);
  j["storage_name"] = v.StorageName;
  j["target_name"] = v.TargetName;
  j["done"] = v.Done;
}

void to_json(nlohmann::ordered_json& j, const LinkStatus& v) {
  model::to_json(j, v.Link);
  j["storage_name"] = v.StorageName;
  j["target_name"] = v.TargetName;
}

Service::Service(std::shared_ptr<db::Store> store, Wrappers wrappers, std::shared_ptr<queue::Driver> queue,
                 Announcer announce)
    : store_(std::move(store)),
      wrappers_(std::move(wrappers)),
      queue_(std::move(queue)),
      announce_(std::move(announce)),
      now_([] { return base::Now(); }),
      slice_(std::chrono::seconds(45)),
      leaseExtra_(std::chrono::minutes(10)),
      retryAfter_(std::chrono::minutes(10)) {}

void Service::SetSlice(base::Duration slice, int64_t files) {
  if (slice > base::Duration::zero()) slice_ = slice;
  sliceFiles_ = files;
}

void Service::SetClock(std::function<base::Time()> now) {
  if (now) now_ = std::move(now);
}

void Service::SetLease(base::Duration extra) { leaseExtra_ = extra; }

void Service::announce(const base::Context& ctx, std::string_view event, std::string_view severity,
                       const nlohmann::json& meta) {
  if (announce_.Send) announce_.Send(ctx, event, severity, meta);
}

Service::Names Service::pageNames(const base::Context& ctx) {
  Names n;
  if (auto st = store_->ListStorages(ctx)) {
    for (const auto& s : *st) n.storages[s.ID] = s.Name;
  }
  if (auto ts = store_->ListReplicationTargets(ctx)) {
    for (const auto& t : *ts) n.targets[t.ID] = t.Name;
  }
  return n;
}

base::Result<Service::LinkOf> Service::linkOf(const base::Context& ctx, int64_t storageID) {
  LinkOf out;
  auto st = store_->GetStorage(ctx, storageID);
  if (!st) {
    if (db::IsNotFound(st.error())) return out;
    return base::Fail(st.error());
  }
  out.storage = *st;
  if (!st->ReplicaTargetID) return out;
  auto t = store_->GetReplicationTarget(ctx, *st->ReplicaTargetID);
  if (!t) {
    if (db::IsNotFound(t.error())) return out;
    return base::Fail(t.error());
  }
  out.targetID = t->ID;
  out.enabled = t->Enabled;
  return out;
}

base::Status Service::enqueueSlice(const base::Context& ctx, int64_t storageID, int64_t targetID,
                                   base::Time notBefore) {
  if (!queue_) return base::Fail(base::Error("replica initial copy: queue not configured"));
  queue::Op op;
  op.Type = std::string(kJobInitialCopy);
  op.Priority = 10;
  op.MaxAttempts = 5;
  op.Payload = {{"storage_id", storageID}, {"target_id", targetID}};
  op.DedupKey = std::string(kJobInitialCopy) + ":" + std::to_string(storageID);
  if (!base::IsZero(notBefore)) op.NotBefore = notBefore;
  auto r = queue_->Enqueue(ctx, std::move(op));
  if (!r && !base::Is(r.error(), queue::kErrDuplicate)) return base::Fail(r.error());
  if (r && wake_ && base::IsZero(notBefore)) wake_();
  return base::Ok();
}

base::Result<model::ReplicaInitialCopy> Service::StartInitialCopy(const base::Context& ctx, int64_t storageID,
                                                                  int64_t targetID, bool restart) {
  auto started = TRY(store_->StartReplicaInitialCopy(ctx, storageID, targetID, base::UnixSeconds(now()), restart));
  if (started.Copy.Phase != "done") TRY(enqueueSlice(ctx, storageID, targetID, {}));
  return started.Copy;
}

base::Status Service::LinkChanged(const base::Context& ctx, int64_t storageID) {
  return SyncInitialCopy(ctx, storageID, false);
}

base::Status Service::RestartInitialCopy(const base::Context& ctx, int64_t storageID) {
  return SyncInitialCopy(ctx, storageID, true);
}

base::Status Service::SyncInitialCopy(const base::Context& ctx, int64_t storageID, bool restart) {
  LinkOf l = TRY(linkOf(ctx, storageID));
  if (l.targetID != 0) {
    TRY(EnsureFolder(ctx, *store_, l.storage ? &*l.storage : nullptr, l.targetID));
    if (l.enabled) {
      TRY(StartInitialCopy(ctx, storageID, l.targetID, restart));
      return base::Ok();
    }
  } else {
    TRY(store_->DeleteReplicaLink(ctx, storageID));
  }
  return store_->DeleteReplicaInitialCopy(ctx, storageID);
}

base::Result<std::vector<model::Storage>> Service::Linked(const base::Context& ctx) {
  auto storages = TRY(store_->ListStorages(ctx));
  auto targets = TRY(store_->ListReplicationTargets(ctx));
  std::set<int64_t> enabled;
  for (const auto& t : targets)
    if (t.Enabled) enabled.insert(t.ID);
  std::vector<model::Storage> out;
  for (auto& s : storages)
    if (s.ReplicaTargetID && enabled.contains(*s.ReplicaTargetID)) out.push_back(std::move(s));
  return out;
}

base::Result<bool> Service::HasLinked(const base::Context& ctx) {
  auto l = TRY(Linked(ctx));
  return !l.empty();
}

base::Status Service::ReleaseOwnLeases(const base::Context& ctx) {
  if (serverID_.empty()) return base::Ok();
  auto rows = TRY(store_->ListReplicaInitialCopies(ctx));
  for (auto r : rows) {
    if (!r.LeaseOwner.starts_with(serverID_ + "/")) continue;
    std::string stale = r.LeaseOwner;
    r.LeaseOwner.clear();
    r.LeaseUntil = 0;
    (void)store_->SaveReplicaInitialCopy(ctx, r, stale);
  }
  return base::Ok();
}

base::Status Service::ResumeInitialCopies(const base::Context& ctx) {
  if (!queue_) return base::Ok();
  auto linked = TRY(Linked(ctx));
  std::set<int64_t> ids;
  for (const auto& s : linked) {
    ids.insert(s.ID);
    if (auto f = EnsureFolder(ctx, *store_, &s, *s.ReplicaTargetID); !f) {
      svcLog().Warn("replica: no folder on the target for a linked storage", {{"storage", s.Name}, {"err", f.error()}});
      continue;
    }
    if (auto st = StartInitialCopy(ctx, s.ID, *s.ReplicaTargetID, false); !st) {
      svcLog().Warn("replica: initial copy could not be queued", {{"storage", s.Name}, {"err", st.error()}});
    }
  }
  auto copies = TRY(store_->ListReplicaInitialCopies(ctx));
  for (const auto& c : copies)
    if (!ids.contains(c.StorageID)) (void)store_->DeleteReplicaInitialCopy(ctx, c.StorageID);
  auto links = store_->ListReplicaLinks(ctx);
  auto storages = store_->ListStorages(ctx);
  if (links && storages) {
    std::map<int64_t, int64_t> targetOf;
    for (const auto& s : *storages) targetOf[s.ID] = s.ReplicaTargetID.value_or(0);
    for (const auto& l : *links) {
      auto it = targetOf.find(l.StorageID);
      if (it == targetOf.end() || it->second != l.TargetID) (void)store_->DeleteReplicaLink(ctx, l.StorageID);
    }
  }
  return base::Ok();
}

base::Result<std::vector<InitialCopyStatus>> Service::InitialCopies(const base::Context& ctx) {
  auto rows = TRY(store_->ListReplicaInitialCopies(ctx));
  Names n = pageNames(ctx);
  std::vector<InitialCopyStatus> out;
  out.reserve(rows.size());
  for (auto& r : rows) {
    InitialCopyStatus s;
    auto sn = n.storages.find(r.StorageID);
    s.StorageName = sn != n.storages.end() ? sn->second : "#" + std::to_string(r.StorageID);
    auto tn = n.targets.find(r.TargetID);
    s.TargetName = tn != n.targets.end() ? tn->second : std::string();
    s.Done = r.Copied + r.Present + r.Excluded + r.Failed;
    s.Copy = std::move(r);
    out.push_back(std::move(s));
  }
  return out;
}

base::Status Service::comeBack(const base::Context& ctx, int64_t storageID) {
  auto row = TRY(store_->GetReplicaInitialCopy(ctx, storageID));
  if (!row || row->Phase == "done") return base::Ok();
  base::Time t = base::FromUnixSeconds(row->LeaseUntil + 1);
  base::Time n = now();
  t = std::clamp(t, n, n + std::chrono::minutes(1));
  return enqueueSlice(ctx, storageID, row->TargetID, t);
}

base::Status Service::HandleInitialCopy(const base::Context& ctx, const queue::Op& job) {
  if (!wrappers_) return base::Fail(base::Wrap(base::Error(kErrNoReplicaConfigured), "replica initial copy"));
  int64_t storageID = PayloadInt(job.Payload->value("storage_id", nlohmann::json()));
  int64_t targetID = PayloadInt(job.Payload->value("target_id", nlohmann::json()));
  auto row = TRY(store_->GetReplicaInitialCopy(ctx, storageID));
  if (!row) return base::Ok();
  if (row->Phase == "done" || (targetID != 0 && targetID != row->TargetID)) return base::Ok();
  auto link = wrappers_(ctx, storageID);
  if (!link) {
    if (base::Is(link.error(), kErrNotLinked)) return store_->DeleteReplicaInitialCopy(ctx, storageID);
    return base::Fail(link.error());
  }
  storage::ReplicatedDriver* drv = link->Driver ? storage::AsReplicatedDriver(*link->Driver) : nullptr;
  if (link->TargetID != row->TargetID || drv == nullptr) return base::Ok();
  base::Time t = now();
  std::string owner = serverID_.empty() ? newLeaseOwner() : serverID_ + "/" + newLeaseOwner();
  base::Time until = t + slice_ + leaseExtra_;
  bool granted = TRY(store_->ClaimReplicaInitialCopy(ctx, storageID, row->TargetID, owner, base::UnixSeconds(t),
                                                     base::UnixSeconds(until)));
  if (!granted) return comeBack(ctx, storageID);
  auto fresh = TRY(store_->GetReplicaInitialCopy(ctx, storageID));
  if (!fresh) return base::Ok();
  // The link's driver stays alive for the slice.
  storage::DriverPtr keep = link->Driver;
  return runSlice(ctx, *drv, *fresh, owner);
}

base::Status Service::runSlice(const base::Context& parent, storage::ReplicatedDriver& drv,
                               model::ReplicaInitialCopy row, const std::string& owner) {
  auto [ctx, cancelSlice] = base::WithCancel(parent);
  std::mutex mu;  // the row, shared with the lease keeper
  base::Time started = now();
  base::Time lastSave = started;
  bool wasWaiting = row.Phase == "waiting";
  row.Phase = row.Counted ? "copying" : "counting";
  int64_t visited = 0;
  std::atomic<bool> lost{false};

  auto save = [&](const base::Context& c, bool release) -> base::Status {
    model::ReplicaInitialCopy snap;
    {
      std::lock_guard lk(mu);
      int64_t sum = row.Copied + row.Present + row.Excluded + row.Failed;
      if (row.Total < sum) row.Total = sum;
      row.UpdatedUnix = base::UnixSeconds(now());
      if (release) {
        row.LeaseOwner.clear();
        row.LeaseUntil = 0;
      } else {
        row.LeaseOwner = owner;
        row.LeaseUntil = base::UnixSeconds(now() + slice_ + leaseExtra_);
      }
      snap = row;
    }
    bool wrote = TRY(store_->SaveReplicaInitialCopy(c, snap, owner));
    if (!wrote) return base::Fail(kErrClaimedElsewhere);
    return base::Ok();
  };
  auto over = [&] {
    return (sliceFiles_ > 0 && visited >= sliceFiles_) || now() >= started + slice_;
  };
  auto checkpoint = [&]() -> base::Status {
    if (now() - lastSave < kCheckpointEvery) return base::Ok();
    lastSave = now();
    return save(ctx, false);
  };

  // The lease keeper renews the lease while the slice runs, also while one
  // long file is being copied, so no second worker takes the copy over.
  std::mutex keepMu;
  std::condition_variable keepCv;
  bool keepDone = false;
  base::Duration renewEvery = std::max<base::Duration>((slice_ + leaseExtra_) / 3, std::chrono::milliseconds(200));
  std::thread keeper([&] {
    std::unique_lock lk(keepMu);
    while (!keepCv.wait_for(lk, renewEvery, [&] { return keepDone; })) {
      lk.unlock();
      auto st = save(ctx, false);
      lk.lock();
      if (!st && base::Is(st.error(), kErrClaimedElsewhere)) {
        lost = true;
        cancelSlice();
        return;
      }
    }
  });
  auto stopKeeper = [&] {
    {
      std::lock_guard lk(keepMu);
      keepDone = true;
    }
    keepCv.notify_all();
    if (keeper.joinable()) keeper.join();
  };

  base::Status walked = base::Ok();
  if (!row.Counted) {
    std::string cursor = row.Cursor;
    walked = WalkFiles(ctx, drv.Primary(), cursor, [&](const std::string& path, const storage::Object&) -> base::Status {
      if (over()) return base::Fail(kErrSliceOver);
      ++visited;
      {
        std::lock_guard lk(mu);
        ++row.Total;
        row.Cursor = path;
      }
      return checkpoint();
    });
    if (walked) {
      std::lock_guard lk(mu);
      row.Counted = true;
      row.Cursor.clear();
      row.Phase = "copying";
    }
  }
  if (walked && row.Counted) {
    int streak = 0;
    std::string streakCursor;
    // Settles one file in the walk's order: the counters and the cursor
    // only ever cover files every one of which has ended.
    auto settle = [&](const FileResult& r) -> base::Status {
      switch (r.Out) {
        case Outcome::Cancelled:
          return base::Fail(ctx.Err() ? base::Error("replica: initial copy cancelled") : ctx.Err().error());
        case Outcome::Excluded: {
          std::lock_guard lk(mu);
          ++row.Excluded;
          streak = 0;
          break;
        }
        case Outcome::Present: {
          std::lock_guard lk(mu);
          ++row.Present;
          streak = 0;
          break;
        }
        case Outcome::Copied: {
          std::lock_guard lk(mu);
          ++row.Copied;
          row.CopiedBytes += r.Size;
          streak = 0;
          break;
        }
        case Outcome::Gone:
          streak = 0;
          break;
        case Outcome::Failed: {
          {
            std::lock_guard lk(mu);
            if (streak == 0) streakCursor = row.Cursor;
            ++streak;
            ++row.Failed;
          }
          drv.RecordFailure(ctx, r.Path, storage::kOpWrite, r.Code, *r.Err);
          if (streak >= kStreakProbe) {
            if (auto probe = drv.ProbeReplica(ctx); !probe) {
              std::lock_guard lk(mu);
              row.Failed -= streak;
              row.Cursor = streakCursor;
              return base::Fail(TargetDownError(probe.error()));
            }
            streak = 0;
          }
          break;
        }
      }
      std::lock_guard lk(mu);
      row.Cursor = r.Path;
      return base::Ok();
    };
    auto copy = [&](const std::string& path, const storage::Object& obj) -> FileResult {
      FileResult r;
      r.Path = path;
      r.Size = obj.Size;
      if (ctx.Done()) return r;
      if (drv.ReplicaHolds(ctx, obj)) {
        r.Out = Outcome::Present;
        return r;
      }
      auto [code, st] = drv.CopyNow(ctx, path);
      if (st) {
        r.Out = Outcome::Copied;
      } else if (ctx.Done()) {
        r.Out = Outcome::Cancelled;
      } else if ((code == storage::kCodeStat || code == storage::kCodeReadback) &&
                 base::Is(st.error(), storage::ErrNotFound)) {
        r.Out = Outcome::Gone;
      } else {
        r.Out = Outcome::Failed;
        r.Code = code;
        r.Err = st.error();
      }
      return r;
    };
    CopyWindow window(copyWorkers_, copyWorkers_ * 16, copy, settle);
    // The replica's folders of the files in flight are made first, one at
    // a time in the walk's order, so that files copied side by side never
    // race to make one folder. made: the folders made in this slice along
    // the walk's present branch (the walk never comes back to a folder it
    // has left).
    std::vector<std::string> made;
    auto makeFolders = [&](const std::string& path) -> bool {
      std::vector<std::string> chain{"/"};
      const std::string dir = base::PathDir(path);
      for (auto seg : segs(dir)) chain.push_back(childPath(chain.back(), seg));
      size_t keep = 0;
      while (keep < made.size() && keep < chain.size() && made[keep] == chain[keep]) ++keep;
      made.resize(keep);
      for (size_t i = keep; i < chain.size(); ++i) {
        if (auto st = drv.MakeReplicaFolder(ctx, chain[i]); !st) return false;
        made.push_back(chain[i]);
      }
      return true;
    };
    std::string cursor = row.Cursor;
    walked = WalkFiles(ctx, drv.Primary(), cursor, [&](const std::string& path, const storage::Object& obj) -> base::Status {
      if (over()) return base::Fail(kErrSliceOver);
      ++visited;
      if (drv.Mode(path) == storage::kModeSkip) {
        FileResult r;
        r.Path = path;
        r.Out = Outcome::Excluded;
        TRY(window.AddDone(std::move(r)));
      } else {
        // A folder that could not be made: the file goes alone and its own
        // write makes (or fails to make) the folder.
        bool alone = !makeFolders(path);
        TRY(window.Add(path, obj, alone));
      }
      return checkpoint();
    });
    // What is in flight ends and is settled, also when the walk stopped
    // (a spent budget saves the cursor after the last of them).
    auto ended = window.Finish();
    if (!ended && (walked || base::Is(walked.error(), kErrSliceOver) || IsTargetDown(ended.error()))) {
      walked = ended;
    }
  }
  stopKeeper();

  auto [octx, ocancel] = base::WithTimeout(base::WithoutCancel(parent), std::chrono::seconds(30));
  struct Cancel {
    base::CancelFunc& f;
    ~Cancel() { f(); }
  } cancelAtEnd{ocancel};
  cancelSlice();
  auto saveEnd = [&]() -> base::Status {
    auto st = save(octx, true);
    if (!st && !base::Is(st.error(), kErrClaimedElsewhere)) return st;
    return base::Ok();
  };
  if (lost || (!walked && base::Is(walked.error(), kErrClaimedElsewhere))) return base::Ok();
  if (!walked && base::Is(walked.error(), kErrSliceOver)) {
    row.LastError.clear();
    auto st = save(octx, true);
    if (!st) {
      if (base::Is(st.error(), kErrClaimedElsewhere)) return base::Ok();
      return st;
    }
    return enqueueSlice(octx, row.StorageID, row.TargetID, {});
  }
  if (!walked && (IsTargetDown(walked.error()) || !parent.Done())) {
    row.Phase = "waiting";
    row.LastError = walked.error().message();
    auto st = save(octx, true);
    if (!st) {
      if (base::Is(st.error(), kErrClaimedElsewhere)) return base::Ok();
      return st;
    }
    if (!wasWaiting) tellWaiting(octx, row, walked.error());
    return enqueueSlice(octx, row.StorageID, row.TargetID, now() + retryAfter_);
  }
  if (!walked) {
    TRY(saveEnd());
    return walked;
  }
  row.Phase = "done";
  row.Cursor.clear();
  row.LastError.clear();
  row.FinishedUnix = base::UnixSeconds(now());
  row.Total = row.Copied + row.Present + row.Excluded + row.Failed;
  TRY(saveEnd());
  svcLog().Info("replica: initial copy finished", {{"storage_id", row.StorageID},
                                                  {"copied", row.Copied},
                                                  {"present", row.Present},
                                                  {"excluded", row.Excluded},
                                                  {"failed", row.Failed}});
  return base::Ok();
}

void Service::tellWaiting(const base::Context& ctx, const model::ReplicaInitialCopy& row, const base::Error& err) {
  if (!announce_.Send) return;
  std::string name;
  if (auto st = store_->GetStorage(ctx, row.StorageID); st && !st->Name.empty()) name = st->Name;
  if (name.empty()) name = "#" + std::to_string(row.StorageID);
  announce(ctx, "replica_fail", "warning",
           {{"path", name},
            {"op", "copy"},
            {"error", err.message()},
            {"storage_id", row.StorageID},
            {"storage", name},
            {"initial", true}});
}

namespace {

std::string retryKey(int64_t storageID, std::string_view path, std::string_view op) {
  return std::string(kJobRetry) + ":" + std::to_string(storageID) + ":" + std::string(op) + ":" + std::string(path);
}

}  // namespace

base::Result<bool> Service::enqueueRetry(const base::Context& ctx, int64_t storageID, std::string_view path,
                                         std::string_view op, uint64_t listedAt) {
  queue::Op job;
  job.Type = std::string(kJobRetry);
  job.Priority = 50;
  job.MaxAttempts = 3;
  job.Payload = {{"storage_id", storageID}, {"path", std::string(path)}, {"op", std::string(op)}};
  job.DedupKey = retryKey(storageID, path, op);
  // The queue holds a job's key only while it waits. A retry that is
  // running here counts as queued too (it copies the primary's content as
  // it is then, behind the path's earlier changes), and so does one that
  // ended after the pass listed its failure: a second pass while the
  // retries run queues none of them again.
  const std::string key = job.DedupKey;
  bool ours = false;
  {
    std::lock_guard lk(retryMu_);
    if (retrying_.contains(key)) return false;
    if (auto it = settled_.find(key); it != settled_.end() && it->second >= listedAt) return false;
    ours = waiting_.contains(key);
  }
  auto r = queue_->Enqueue(ctx, std::move(job));
  if (!r) {
    if (!base::Is(r.error(), queue::kErrDuplicate)) return base::Fail(r.error());
    std::lock_guard lk(retryMu_);
    waiting_.insert(key);
    return false;
  }
  if (ours) {
    // The retry queued before has just left the queue's waiting list
    // without starting here yet: a worker took it a moment ago (or another
    // server did). This one would be its twin; it goes again, and the
    // next pass judges the failure afresh.
    (void)queue_->Cancel(ctx, *r);
    std::lock_guard lk(retryMu_);
    waiting_.erase(key);
    return false;
  }
  std::lock_guard lk(retryMu_);
  waiting_.insert(key);
  return true;
}

base::Result<std::vector<model::ReplicaFailure>> Service::unresolved(const base::Context& ctx) {
  std::vector<model::ReplicaFailure> out;
  for (int64_t offset = 0; offset < kReconcileMax; offset += kReconcilePage) {
    auto page = TRY(store_->ListReplicaFailures(ctx, true, kReconcilePage, offset));
    size_t n = page.Items.size();
    for (auto& f : page.Items) out.push_back(std::move(f));
    if (static_cast<int64_t>(n) < kReconcilePage) break;
  }
  return out;
}

base::Result<Reconciled> Service::ReconcileAll(const base::Context& ctx) {
  if (!queue_) return base::Fail(base::Error("replica reconcile: queue not configured"));
  uint64_t listedAt = 0;
  {
    std::lock_guard lk(retryMu_);
    ++passes_;
    listedAt = ++retryTick_;
  }
  struct Pass {
    Service* svc;
    ~Pass() {
      std::lock_guard lk(svc->retryMu_);
      if (--svc->passes_ == 0) svc->settled_.clear();
    }
  } pass{this};
  auto failures = TRY(unresolved(ctx));
  Reconciled out;
  for (const auto& f : failures) {
    auto q = enqueueRetry(ctx, f.StorageID, f.Path, f.Op, listedAt);
    if (!q) {
      svcLog().Warn("replica reconcile: enqueue failed", {{"path", f.Path}, {"err", q.error()}});
      continue;
    }
    if (*q) {
      ++out.Queued;
    } else {
      ++out.AlreadyQueued;
    }
  }
  if (out.Queued > 0) announce(ctx, "replica_reconcile_done", "info", {{"queued", out.Queued}});
  return out;
}

base::Result<bool> Service::FixOne(const base::Context& ctx, int64_t storageID, std::string_view path,
                                   std::string_view op) {
  if (!queue_) return base::Fail(base::Error("replica reconcile: queue not configured"));
  return enqueueRetry(ctx, storageID, path, op, std::numeric_limits<uint64_t>::max());
}

base::Status Service::HandleRetry(const base::Context& ctx, const queue::Op& job) {
  if (!wrappers_) return base::Fail(base::Wrap(base::Error(kErrNoReplicaConfigured), "replica retry"));
  int64_t storageID = PayloadInt(job.Payload->value("storage_id", nlohmann::json()));
  auto text = [&](const char* key) {
    auto it = job.Payload->find(key);
    return it != job.Payload->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  std::string path = text("path"), op = text("op");
  if (path.empty() || op.empty()) return base::Fail(base::Error("replica retry: missing path/op in payload"));
  if (op != storage::kOpWrite && op != storage::kOpCopy && op != storage::kOpMove && op != storage::kOpDelete) {
    return base::Fail(base::Errorf("replica retry: unknown op {}", base::Quote(op)));
  }
  const std::string key = retryKey(storageID, path, op);
  {
    std::lock_guard lk(retryMu_);
    waiting_.erase(key);
    ++retrying_[key];
  }
  struct Running {
    Service* svc;
    const std::string& key;
    // Failed with attempts left: the queue runs the job again.
    bool again = false;
    ~Running() {
      std::lock_guard lk(svc->retryMu_);
      if (auto it = svc->retrying_.find(key); it != svc->retrying_.end() && --it->second == 0) svc->retrying_.erase(it);
      if (again) svc->waiting_.insert(key);
      if (svc->passes_ > 0) svc->settled_[key] = ++svc->retryTick_;
    }
  } running{this, key};
  auto st = retry(ctx, storageID, path, op);
  if (!st && job.Attempts < job.MaxAttempts) running.again = true;
  return st;
}

base::Status Service::retry(const base::Context& ctx, int64_t storageID, const std::string& path,
                            const std::string& op) {
  auto link = wrappers_(ctx, storageID);
  if (!link) {
    if (base::Is(link.error(), kErrNotLinked)) return store_->ResolveReplicaFailure(ctx, storageID, path, op);
    return base::Fail(base::Wrap(link.error(), "replica retry"));
  }
  storage::ReplicatedDriver* drv = link->Driver ? storage::AsReplicatedDriver(*link->Driver) : nullptr;
  if (drv == nullptr) return store_->ResolveReplicaFailure(ctx, storageID, path, op);
  // Behind the path's newer changes on the target's pool: a retry never
  // overtakes them.
  // The task holds no reference to the driver: link keeps it alive until
  // the answer is in, and a driver whose last holder were the task would be
  // taken down on the pool's own thread, which cannot join itself.
  auto done = std::make_shared<std::promise<base::Status>>();
  auto result = done->get_future();
  bool queued = drv->Queue(path, op, [drv, done, path, op] {
    auto [rctx, cancel] = base::WithTimeout(base::Background(), std::chrono::minutes(10));
    done->set_value(drv->Repair(rctx, path, op));
    cancel();
  });
  if (!queued) return base::Fail(base::Error("replica retry: the replication did not take the retry"));
  try {
    return result.get();
  } catch (const std::future_error&) {
    // The pool closed before the task's turn came.
    return base::Fail(base::Error("replica retry: the replication dropped the retry"));
  }
}

base::Status Service::GenerateReport(const base::Context& ctx) {
  int64_t failed = TRY(store_->CountUnresolvedReplicaFailures(ctx));
  int64_t repaired = TRY(store_->CountRecentlyResolvedReplicaFailures(ctx, now() - std::chrono::hours(24)));
  nlohmann::ordered_json sample = nlohmann::ordered_json::array();
  std::vector<model::ReplicaFailure> rows;
  if (auto page = store_->ListReplicaFailures(ctx, true, 100, 0)) rows = std::move(page->Items);
  for (const auto& f : rows) {
    nlohmann::ordered_json j;
    model::to_json(j, f);
    sample.push_back(std::move(j));
  }
  nlohmann::ordered_json summary;
  summary["failed_count"] = failed;
  summary["repaired_count"] = repaired;
  summary["sample"] = sample;
  summary["total_files"] = 0;
  TRY(store_->UpsertReplicaStatusReport(ctx, 0, failed, repaired, summary.dump()));
  bool webhook = announce_.HasWebhook && announce_.HasWebhook();
  if (announce_.Send && (failed > 0 || repaired > 0 || webhook)) {
    nlohmann::json paths = nlohmann::json::parse(sample.dump());
    announce(ctx, "replica_status_report", "info",
             {{"failed_count", failed}, {"repaired_count", repaired}, {"total_files", 0}, {"failed_paths", paths}});
  }
  return base::Ok();
}

base::Result<std::vector<LinkStatus>> Service::Links(const base::Context& ctx) {
  auto links = TRY(store_->ListReplicaLinks(ctx));
  Names n = pageNames(ctx);
  std::vector<LinkStatus> out;
  for (auto& l : links) {
    LinkStatus s;
    auto sn = n.storages.find(l.StorageID);
    s.StorageName = sn != n.storages.end() ? sn->second : "#" + std::to_string(l.StorageID);
    auto tn = n.targets.find(l.TargetID);
    s.TargetName = tn != n.targets.end() ? tn->second : std::string();
    s.Link = std::move(l);
    out.push_back(std::move(s));
  }
  return out;
}

base::Result<model::ReplicaLink> Service::SetFolder(const base::Context& ctx, int64_t storageID,
                                                    std::string_view folder) {
  auto st = store_->GetStorage(ctx, storageID);
  if (!st || !st->ReplicaTargetID) return base::Fail(kErrNotLinked);
  int64_t target = *st->ReplicaTargetID;
  std::string name = FolderName(folder, storageID);
  std::string key = FolderKey(name);
  auto taken = TRY(TakenFolders(ctx, *store_, target, storageID));
  if (taken.contains(key)) return base::Fail(kErrFolderTaken);
  model::ReplicaLink link{storageID, target, name, key, base::UnixSeconds(now())};
  auto put = store_->PutReplicaLink(ctx, link);
  if (put) return link;
  auto again = TRY(TakenFolders(ctx, *store_, target, storageID));
  if (again.contains(key)) return base::Fail(kErrFolderTaken);
  return base::Fail(put.error());
}

}  // namespace tavmo::replica
