#include "backends/storage/replicated.h"

#include <algorithm>
#include <functional>
#include <thread>

#include "backends/storage/guards.h"
#include "base/strings.h"
#include "kit/syspath/syspath.h"

namespace tavmo::storage {

namespace {

constexpr base::Duration kShortStep = std::chrono::seconds(30);
constexpr base::Duration kLongStep = std::chrono::seconds(300);
constexpr base::Duration kRecordLimit = std::chrono::seconds(10);
constexpr int kTreeDepth = 64;

std::string_view noLead(std::string_view p) { return base::TrimLeft(p, "/"); }

// Files of at least this many bytes get one more second to reach the
// replica.
constexpr int64_t kBytesPerSecond = 262144;

base::Duration copyLimit(int64_t size) {
  if (size < 0) size = 0;
  return kLongStep + std::chrono::seconds(size / kBytesPerSecond);
}

std::string joinChild(std::string_view folder, std::string_view name) {
  std::string out(base::TrimRight(folder, "/"));
  if (!out.empty()) out.push_back('/');
  out.append(name);
  return out;
}

std::string entryName(const Object& o) {
  if (!o.Name.empty()) return o.Name;
  std::string_view p = base::TrimRight(o.Path, "/");
  size_t i = p.rfind('/');
  return std::string(i == std::string_view::npos ? p : p.substr(i + 1));
}

// A detached context for one record or notification.
std::pair<base::Context, base::CancelFunc> recordContext(const base::Context& ctx) {
  return base::WithTimeout(base::WithoutCancel(ctx), kRecordLimit);
}

// Writes one failure row's change, trying again while the record's own
// time lasts: a catalogue busy with other writers must not lose a failure
// (the replica would then miss the change with nothing left to repair it)
// nor keep a repaired one open. What still fails is logged.
void persist(const base::Context& rctx, const base::Logger& log, std::string_view what, std::string_view path,
             std::string_view op, const std::function<base::Status()>& write) {
  base::Duration pause = std::chrono::milliseconds(20);
  for (;;) {
    auto st = write();
    if (st) return;
    if (rctx.Done() || !base::Sleep(rctx, pause)) {
      log.Warn("replica: failure row not written",
               {{"change", std::string(what)}, {"path", std::string(path)}, {"op", std::string(op)}, {"err", st.error()}});
      return;
    }
    pause = std::min<base::Duration>(pause * 2, std::chrono::seconds(1));
  }
}

}  // namespace

base::Result<std::string> ReplicaPath(std::string_view folder, std::string_view path) {
  if (path.find('\\') != std::string_view::npos || path.find('\0') != std::string_view::npos) {
    return base::Fail(base::Error(base::Errorf("{}: {}", kErrPathRefused.message(), base::Quote(path)))
                          .WithSentinel(kErrPathRefused));
  }
  std::vector<std::string_view> kept;
  std::string_view rest = path;
  while (!rest.empty()) {
    size_t i = rest.find('/');
    std::string_view seg = rest.substr(0, i);
    rest = i == std::string_view::npos ? std::string_view{} : rest.substr(i + 1);
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (kept.empty()) {
        return base::Fail(base::Error(base::Errorf("{}: {}", kErrPathRefused.message(), base::Quote(path)))
                              .WithSentinel(kErrPathRefused));
      }
      kept.pop_back();
      continue;
    }
    kept.push_back(seg);
  }
  std::string out;
  if (!folder.empty()) {
    out.push_back('/');
    out.append(folder);
  }
  for (auto seg : kept) {
    out.push_back('/');
    out.append(seg);
  }
  if (out.empty()) out = "/";
  return out;
}

base::Result<Reader> RangeOf(const base::Context& ctx, Driver& d, std::string_view path, int64_t offset,
                             int64_t length) {
  if (offset < 0) return base::Fail(base::Errorf("storage: negative range offset {}", offset));
  if (auto* rr = As<RangeReader>(d)) return rr->ReadRange(ctx, path, offset, length);
  if (length == 0) return Reader(std::make_unique<EmptyReadCloser>());
  Reader r = TRY(d.Read(ctx, path));
  std::string skip(std::min<int64_t>(offset, base::kCopyBufferSize), '\0');
  int64_t left = offset;
  while (left > 0) {
    auto n = r->Read(skip.data(), static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(skip.size()))));
    if (!n) {
      (void)r->Close();
      return base::Fail(n.error());
    }
    if (*n == 0) {
      (void)r->Close();
      return Reader(std::make_unique<EmptyReadCloser>());
    }
    left -= static_cast<int64_t>(*n);
  }
  if (length < 0) return r;
  return Reader(std::make_unique<LimitedReadCloser>(std::move(r), length));
}

std::shared_ptr<ReplicatedDriver> ReplicatedDriver::Make(ReplicaParts parts) {
  return std::shared_ptr<ReplicatedDriver>(new ReplicatedDriver(std::move(parts)));
}

ReplicatedDriver::ReplicatedDriver(ReplicaParts parts)
    : primary_(std::move(parts.Primary)),
      replica_(std::move(parts.Replica)),
      rules_(std::move(parts.Rules)),
      failures_(std::move(parts.Failures)),
      notifier_(std::move(parts.Notifier)),
      logger_(std::move(parts.Logger)),
      fanout_(std::move(parts.FanOut)) {
  if (replica_ && !fanout_) fanout_ = std::make_shared<jobpool::Ordered>("replica", 2, 1024);
  WithFolder(parts.Folder);
}

ReplicatedDriver::~ReplicatedDriver() { Stop(); }

ReplicatedDriver& ReplicatedDriver::WithFolder(std::string_view folder) {
  folder_ = std::string(base::Trim(base::ReplaceAll(folder, "\\", "/"), "/"));
  return *this;
}

ReplicaMode ReplicatedDriver::Mode(std::string_view path) const {
  if (syspath::InDir(path)) return std::string(kModeSkip);
  if (!rules_) return std::string(kModeMirror);
  return rules_->Match(noLead(path));
}

base::Result<std::string> ReplicatedDriver::rp(std::string_view path) const { return ReplicaPath(folder_, path); }

bool ReplicatedDriver::fallsBack(const base::Context& ctx, const base::Error& primaryErr) const {
  return replica_ && !base::Is(primaryErr, ErrNotFound) && !ctx.Done();
}

storage::Capabilities ReplicatedDriver::Capabilities() const { return primary_->Capabilities(); }

base::Status ReplicatedDriver::Init(const base::Context&, const Config&) { return base::Ok(); }

std::string ReplicatedDriver::Name() const { return primary_->Name(); }

base::Result<std::vector<Object>> ReplicatedDriver::List(const base::Context& ctx, std::string_view folder) {
  return primary_->List(ctx, folder);
}

base::Result<Object> ReplicatedDriver::Stat(const base::Context& ctx, std::string_view path) {
  auto obj = primary_->Stat(ctx, path);
  if (obj || !fallsBack(ctx, obj.error())) return obj;
  auto where = rp(path);
  if (!where) return obj;
  auto other = replica_->Stat(ctx, *where);
  if (!other) return obj;
  other->Path = std::string(path);
  return other;
}

base::Result<Reader> ReplicatedDriver::Read(const base::Context& ctx, std::string_view path) {
  auto r = primary_->Read(ctx, path);
  if (r || !fallsBack(ctx, r.error())) return r;
  auto where = rp(path);
  if (!where) return r;
  auto other = replica_->Read(ctx, *where);
  if (!other) return r;
  if (notifier_) notifier_->NotifyPrimaryReadFail(ctx, path, r.error());
  return other;
}

base::Result<Reader> ReplicatedDriver::ReadRange(const base::Context& ctx, std::string_view path, int64_t offset,
                                                 int64_t length) {
  auto r = RangeOf(ctx, *primary_, path, offset, length);
  if (r || !fallsBack(ctx, r.error())) return r;
  auto where = rp(path);
  if (!where) return r;
  auto other = RangeOf(ctx, *replica_, *where, offset, length);
  if (!other) return r;
  if (notifier_) notifier_->NotifyPrimaryReadFail(ctx, path, r.error());
  return other;
}

base::Status ReplicatedDriver::Write(const base::Context& ctx, std::string_view path, base::Reader& r,
                                     int64_t size) {
  auto* w = As<Writer>(*primary_);
  if (!w) return base::Fail(ErrUnsupported);
  TRY(w->Write(ctx, path, r, size));
  afterWrite(path);
  return base::Ok();
}

void ReplicatedDriver::afterWrite(std::string_view path) {
  if (!replica_ || Mode(path) == kModeSkip) return;
  std::string p(path);
  dispatch({p}, kOpWrite, [this, p] { replicateWrite(p); });
}

base::Status ReplicatedDriver::Delete(const base::Context& ctx, std::string_view path) {
  auto* d = As<Deleter>(*primary_);
  if (!d) return base::Fail(ErrUnsupported);
  TRY(d->Delete(ctx, path));
  if (!replica_) return base::Ok();
  ReplicaMode m = Mode(path);
  if (m == kModeSkip || m == kModeAppendOnly) return base::Ok();
  std::string p(path);
  dispatch({p}, kOpDelete, [this, p] { replicateDelete(p); });
  return base::Ok();
}

base::Status ReplicatedDriver::Move(const base::Context& ctx, std::string_view from, std::string_view to) {
  auto* m = As<Mover>(*primary_);
  if (!m) return base::Fail(ErrUnsupported);
  TRY(m->Move(ctx, from, to));
  if (!replica_) return base::Ok();
  std::string f(from), t(to);
  bool fromSys = syspath::InDir(from), toSys = syspath::InDir(to);
  if (!fromSys && !toSys) {
    if (Mode(to) == kModeSkip) return base::Ok();
    if (Mode(from) == kModeSkip) {
      // The source was never replicated: nothing to move there, the
      // destination is written from the primary.
      dispatch({t, f}, kOpWrite, [this, t] { replicateTree(t); });
      return base::Ok();
    }
    dispatch({t, f}, kOpMove, [this, f, t] { replicateMove(f, t); });
  } else if (!fromSys) {
    if (Mode(from) == kModeMirror) dispatch({f}, kOpDelete, [this, f] { replicateDelete(f); });
  } else if (!toSys) {
    if (Mode(to) != kModeSkip) dispatch({t}, kOpWrite, [this, t] { replicateTree(t); });
  }
  return base::Ok();
}

base::Status ReplicatedDriver::Copy(const base::Context& ctx, std::string_view from, std::string_view to) {
  auto* c = As<Copier>(*primary_);
  if (!c) return base::Fail(ErrUnsupported);
  TRY(c->Copy(ctx, from, to));
  if (!replica_ || Mode(to) == kModeSkip) return base::Ok();
  std::string f(from), t(to);
  if (syspath::InDir(from) || Mode(from) == kModeSkip) {
    dispatch({t}, kOpWrite, [this, t] { replicateTree(t); });
  } else {
    dispatch({t, f}, kOpCopy, [this, f, t] { replicateCopy(f, t); });
  }
  return base::Ok();
}

base::Status ReplicatedDriver::Mkdir(const base::Context& ctx, std::string_view path) {
  auto* m = As<Mkdirer>(*primary_);
  if (!m) return base::Fail(ErrUnsupported);
  TRY(m->Mkdir(ctx, path));
  if (!replica_ || Mode(path) == kModeSkip || IsUnavailable(replica_.get()) || !As<Mkdirer>(replica_)) {
    return base::Ok();
  }
  std::string p(path);
  dispatch({p}, "", [this, p] {
    auto where = rp(p);
    if (!where) return;
    auto [ctx, cancel] = base::WithTimeout(base::Background(), kShortStep);
    (void)As<Mkdirer>(replica_)->Mkdir(ctx, *where);
    cancel();
  });
  return base::Ok();
}

bool ReplicatedDriver::dispatch(std::vector<std::string> paths, std::string_view op, std::function<void()> task) {
  // paths[0] is the path a failure is recorded under; every path orders
  // the change behind earlier ones of the same replica path.
  const std::string recordAt = paths.empty() ? std::string() : paths.front();
  {
    std::unique_lock lk(stopMu_);
    if (stop_) {
      lk.unlock();
      if (!op.empty()) recordFail(base::Background(), recordAt, op, kCodeReplaced, base::Error(kErrReplaced));
      return false;
    }
    ++inFlight_;
  }
  std::vector<std::string> keys;
  keys.reserve(paths.size());
  for (const auto& p : paths) {
    auto where = rp(p);
    keys.push_back(where ? *where : p);
  }
  // The task holds no reference of its own: whoever drops the driver
  // waits for its tasks (the destructor stops it), so a driver is never
  // destroyed on one of the pool's own threads.
  bool queued = fanout_->Go(std::move(keys), [this, task = std::move(task)] {
    task();
    taskEnded();
  });
  if (!queued) {
    taskEnded();
    if (!op.empty()) recordFail(base::Background(), recordAt, op, kCodeBacklog, base::Error(kErrBacklog));
  }
  return queued;
}

bool ReplicatedDriver::Queue(std::string_view path, std::string_view op, std::function<void()> fn) {
  if (!replica_) return false;
  return dispatch({std::string(path)}, op, std::move(fn));
}

void ReplicatedDriver::taskEnded() {
  std::lock_guard lk(stopMu_);
  if (--inFlight_ == 0) idle_.notify_all();
}

void ReplicatedDriver::replicateWrite(const std::string& path) {
  base::Context bg = base::Background();
  auto [code, st] = copyOne(bg, path);
  if (st) {
    markResolved(bg, path, kOpWrite);
    return;
  }
  if ((code == kCodeStat || code == kCodeReadback) && base::Is(st.error(), ErrNotFound)) {
    // Gone from the primary before its turn came: the change that removed
    // it (a delete or a move) is queued behind this one and settles the
    // replica; there is nothing to copy and nothing failed.
    markResolved(bg, path, kOpWrite);
    return;
  }
  recordFail(bg, path, kOpWrite, code, st.error());
}

std::pair<std::string, base::Status> ReplicatedDriver::copyOne(const base::Context& ctx, std::string_view path) {
  auto fail = [](std::string_view code, base::Error err) {
    return std::pair<std::string, base::Status>{std::string(code), base::Fail(std::move(err))};
  };
  if (!replica_) return fail(kCodeNone, base::Error(kErrNoReplica));
  if (IsUnavailable(replica_.get())) {
    return fail(kCodeUnavailable, UnavailableError(*replica_));
  }
  auto where = rp(path);
  if (!where) return fail(kCodePath, where.error());
  auto obj = primary_->Stat(ctx, path);
  if (!obj) return fail(kCodeStat, obj.error());
  auto [lctx, cancel] = base::WithTimeout(ctx, copyLimit(obj->Size));
  struct Cancel {
    base::CancelFunc& f;
    ~Cancel() { f(); }
  } cancelAtEnd{cancel};
  auto* w = As<Writer>(replica_);
  // Both sides on this machine: the kernel copies (or clones) the bytes.
  auto* opener = As<LocalOpener>(*primary_);
  auto* local = As<LocalFileWriter>(replica_);
  if (opener && local && w) {
    auto file = opener->OpenLocal(lctx, path);
    if (!file) return fail(kCodeReadback, file.error());
    if (auto st = EnsureFileTarget(lctx, replica_.get(), *where); !st) return fail(kCodeKind, st.error());
    LocalFileWriter::Options opt;
    opt.Mtime = obj->Mtime;
    opt.Replace = true;
    auto wrote = local->WriteFromLocal(lctx, *where, **file, opt);
    (void)(*file)->Close();
    if (!wrote) return fail(kCodeWrite, wrote.error());
    return {std::string(), base::Ok()};
  }
  auto r = primary_->Read(lctx, path);
  if (!r) return fail(kCodeReadback, r.error());
  struct CloseAtEnd {
    Reader& r;
    ~CloseAtEnd() { (void)r->Close(); }
  } closeAtEnd{*r};
  if (!w) return fail(kCodeNoWriter, base::Error("replica driver lacks Writer interface"));
  if (auto st = EnsureFileTarget(lctx, replica_.get(), *where); !st) return fail(kCodeKind, st.error());
  if (auto st = w->Write(lctx, *where, **r, obj->Size); !st) return fail(kCodeWrite, st.error());
  if (auto* t = As<Toucher>(replica_); t && !base::IsZero(obj->Mtime)) {
    if (auto st = t->SetMtime(lctx, *where, obj->Mtime); !st) {
      logger_.Debug("replica: modification time not kept", {{"path", path}, {"err", st.error()}});
    }
  }
  return {std::string(), base::Ok()};
}

void ReplicatedDriver::replicateDelete(const std::string& path) {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), kShortStep);
  if (IsUnavailable(replica_.get())) {
    recordFail(ctx, path, kOpDelete, kCodeUnavailable, UnavailableError(*replica_));
  } else if (auto* d = As<Deleter>(replica_)) {
    auto where = rp(path);
    if (!where) {
      recordFail(ctx, path, kOpDelete, kCodePath, where.error());
    } else if (auto st = d->Delete(ctx, *where); !st) {
      recordFail(ctx, path, kOpDelete, kCodeDelete, st.error());
    } else {
      markResolved(ctx, path, kOpDelete);
    }
  } else {
    recordFail(ctx, path, kOpDelete, kCodeNoDeleter, base::Error("replica driver lacks Deleter interface"));
  }
  cancel();
}

void ReplicatedDriver::replicateMove(const std::string& from, const std::string& to) {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), kLongStep);
  auto wf = rp(from), wt = rp(to);
  if (IsUnavailable(replica_.get())) {
    recordFail(ctx, to, kOpMove, kCodeUnavailable, UnavailableError(*replica_));
  } else if (!wf || !wt) {
    recordFail(ctx, to, kOpMove, kCodePath, !wf ? wf.error() : wt.error());
  } else if (auto* m = As<Mover>(replica_)) {
    if (auto st = m->Move(ctx, *wf, *wt); !st) {
      recordFail(ctx, to, kOpMove, kCodeMove, st.error());
    } else {
      markResolved(ctx, to, kOpMove);
    }
  } else if (As<Copier>(replica_) && As<Deleter>(replica_)) {
    if (auto st = As<Copier>(replica_)->Copy(ctx, *wf, *wt); !st) {
      recordFail(ctx, to, kOpMove, kCodeMoveCopy, st.error());
    } else if (auto del = As<Deleter>(replica_)->Delete(ctx, *wf); !del) {
      recordFail(ctx, to, kOpMove, kCodeMoveDelete, del.error());
    } else {
      markResolved(ctx, to, kOpMove);
    }
  } else {
    recordFail(ctx, to, kOpMove, kCodeNoMover, base::Error("replica driver lacks Mover and Copier+Deleter fallback"));
  }
  cancel();
}

void ReplicatedDriver::replicateCopy(const std::string& from, const std::string& to) {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), kLongStep);
  auto wf = rp(from), wt = rp(to);
  auto* w = As<Writer>(replica_);
  if (IsUnavailable(replica_.get())) {
    recordFail(ctx, to, kOpCopy, kCodeUnavailable, UnavailableError(*replica_));
  } else if (!wf || !wt) {
    recordFail(ctx, to, kOpCopy, kCodePath, !wf ? wf.error() : wt.error());
  } else if (auto* c = As<Copier>(replica_)) {
    if (auto st = c->Copy(ctx, *wf, *wt); !st) {
      recordFail(ctx, to, kOpCopy, kCodeCopy, st.error());
    } else {
      markResolved(ctx, to, kOpCopy);
    }
  } else if (w) {
    auto r = replica_->Read(ctx, *wf);
    if (!r) {
      recordFail(ctx, to, kOpCopy, kCodeCopyRead, r.error());
    } else {
      auto obj = replica_->Stat(ctx, *wf);
      if (!obj) {
        recordFail(ctx, to, kOpCopy, kCodeCopyStat, obj.error());
      } else if (auto st = EnsureFileTarget(ctx, replica_.get(), *wt); !st) {
        recordFail(ctx, to, kOpCopy, kCodeKind, st.error());
      } else if (auto wr = w->Write(ctx, *wt, **r, obj->Size); !wr) {
        recordFail(ctx, to, kOpCopy, kCodeCopyWrite, wr.error());
      } else {
        markResolved(ctx, to, kOpCopy);
      }
      (void)(*r)->Close();
    }
  } else {
    recordFail(ctx, to, kOpCopy, kCodeNoCopier, base::Error("replica driver lacks Copier and Writer fallback"));
  }
  cancel();
}

void ReplicatedDriver::replicateTree(const std::string& path) {
  base::Context bg = base::Background();
  auto obj = primary_->Stat(bg, path);
  if (obj && obj->Kind == KindDir) {
    copyTree(bg, path, 0);
  } else {
    replicateWrite(path);
  }
}

void ReplicatedDriver::copyTree(const base::Context& ctx, const std::string& folder, int depth) {
  if (depth >= kTreeDepth) return;
  auto list = primary_->List(ctx, folder);
  if (!list) {
    recordFail(ctx, folder, kOpWrite, kCodeList, list.error());
    return;
  }
  for (const auto& o : *list) {
    std::string child = joinChild(folder, entryName(o));
    if (Mode(child) == kModeSkip) continue;
    if (o.Kind == KindDir) {
      copyTree(ctx, child, depth + 1);
    } else if (o.Kind == KindFile) {
      replicateWrite(child);
    }
  }
}

void ReplicatedDriver::recordFail(const base::Context& ctx, std::string_view path, std::string_view op,
                                  std::string_view code, const base::Error& err) {
  logger_.Warn("replica fan-out failed", {{"op", op}, {"path", path}, {"code", code}, {"err", err}});
  RecordFailure(ctx, path, op, code, err);
  if (notifier_) {
    auto [nctx, cancel] = recordContext(ctx);
    notifier_->NotifyReplicaFail(nctx, path, op, err, 1);
    cancel();
  }
}

void ReplicatedDriver::RecordFailure(const base::Context& ctx, std::string_view path, std::string_view op,
                                     std::string_view code, const base::Error& err) {
  if (!failures_) return;
  auto [rctx, cancel] = recordContext(ctx);
  persist(rctx, logger_, "record", path, op,
          [&] { return failures_->Record(rctx, noLead(path), op, code, err.message()); });
  cancel();
}

void ReplicatedDriver::markResolved(const base::Context& ctx, std::string_view path, std::string_view op) {
  if (!failures_) return;
  auto [rctx, cancel] = recordContext(ctx);
  persist(rctx, logger_, "resolve", path, op, [&] { return failures_->Resolve(rctx, noLead(path), op); });
  cancel();
}

std::pair<std::string, base::Status> ReplicatedDriver::CopyNow(const base::Context& ctx, std::string_view path) {
  auto out = copyOne(ctx, path);
  if (out.second) markResolved(ctx, path, kOpWrite);
  return out;
}

bool ReplicatedDriver::ReplicaHolds(const base::Context& ctx, const Object& primaryObject) {
  if (!replica_ || IsUnavailable(replica_.get())) return false;
  auto where = rp(primaryObject.Path);
  if (!where) return false;
  auto obj = replica_->Stat(ctx, *where);
  if (!obj || obj->Kind == KindDir) return false;
  if (obj->Size != primaryObject.Size) return false;
  if (base::IsZero(obj->Mtime) || base::IsZero(primaryObject.Mtime)) return false;
  base::Duration diff = obj->Mtime - primaryObject.Mtime;
  constexpr base::Duration kNear = std::chrono::nanoseconds(1999999999);
  if (diff >= -kNear && diff <= kNear) return true;
  if (!As<Toucher>(replica_)) return diff >= base::Duration::zero();
  return false;
}

base::Status ReplicatedDriver::MakeReplicaFolder(const base::Context& ctx, std::string_view path) {
  if (!replica_) return base::Fail(kErrNoReplica);
  if (IsUnavailable(replica_.get())) return base::Fail(UnavailableError(*replica_));
  auto* m = As<Mkdirer>(replica_);
  if (!m) return base::Ok();
  auto where = TRY(rp(path));
  return m->Mkdir(ctx, where);
}

base::Status ReplicatedDriver::ProbeReplica(const base::Context& ctx) {
  if (!replica_) return base::Fail(kErrNoReplica);
  auto where = TRY(rp("/"));
  auto obj = replica_->Stat(ctx, where);
  if (!obj && !base::Is(obj.error(), ErrNotFound)) return base::Fail(obj.error());
  return base::Ok();
}

base::Status ReplicatedDriver::Repair(const base::Context& ctx, std::string_view path, std::string_view op) {
  if (!replica_) return base::Fail(kErrNoReplica);
  if (op == kOpWrite || op == kOpCopy || op == kOpMove) {
    auto [code, st] = copyOne(ctx, path);
    if (st || ((code == kCodeStat || code == kCodeReadback) && base::Is(st.error(), ErrNotFound))) {
      markResolved(ctx, path, op);
      return base::Ok();
    }
    RecordFailure(ctx, path, op, code, st.error());
    return base::Fail(base::Wrap(st.error(), code));
  }
  if (op == kOpDelete) {
    if (IsUnavailable(replica_.get())) {
      return base::Fail(base::Wrap(UnavailableError(*replica_), kCodeUnavailable));
    }
    auto* d = As<Deleter>(replica_);
    if (!d) return base::Fail(base::Error("replica driver lacks Deleter interface"));
    auto where = rp(path);
    if (!where) {
      RecordFailure(ctx, path, op, kCodePath, where.error());
      return base::Fail(base::Wrap(where.error(), kCodePath));
    }
    if (auto st = d->Delete(ctx, *where); !st && !base::Is(st.error(), ErrNotFound)) {
      RecordFailure(ctx, path, op, kCodeDelete, st.error());
      return base::Fail(base::Wrap(st.error(), kCodeDelete));
    }
    markResolved(ctx, path, op);
    return base::Ok();
  }
  return base::Fail(base::Errorf("replica: unknown op {}", base::Quote(op)));
}

void ReplicatedDriver::halt() {
  std::lock_guard lk(stopMu_);
  stop_ = true;
}

bool ReplicatedDriver::Halted() const {
  std::lock_guard lk(stopMu_);
  return stop_;
}

void ReplicatedDriver::Stop() {
  halt();
  std::unique_lock lk(stopMu_);
  idle_.wait(lk, [this] { return inFlight_ == 0; });
}

base::Status ReplicatedDriver::Close() {
  halt();
  auto self = shared_from_this();
  std::thread([self] {
    self->Stop();
    std::call_once(self->closeOnce_, [&] {
      (void)CloseDriver(*self->primary_);
      if (self->replica_) (void)CloseDriver(*self->replica_);
    });
    self->closed_.Notify();
  }).detach();
  return base::Ok();
}

}  // namespace tavmo::storage
