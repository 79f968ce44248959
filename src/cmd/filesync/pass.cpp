// One pass over a pair: the lock, both sides listed, names fitted, the
// plan applied (folders, then up to Transfers transfers at once, then
// deletions and conflicts one at a time), the baseline kept up to date in
// memory and checkpointed to the store, and saved at the end. A kill at any
// moment leaves the baseline of the last checkpoint; every action checks
// its item again before acting, so work done since is judged anew.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <thread>

#include <fmt/format.h>

#include "base/defer.h"
#include "base/strings.h"
#include "cmd/filesync/errors.h"
#include "cmd/filesync/fs_impl.h"
#include "cmd/filesync/lock.h"
#include "cmd/filesync/names.h"
#include "cmd/filesync/pass_impl.h"
#include "cmd/filesync/progress.h"

namespace tavmo::filesync {

namespace {

constexpr base::Duration kCheckpointAge = std::chrono::seconds(15);

std::string lineOf(const Action& a, const base::Error& err) { return fmt::format("{} {}: {}", a.Kind, a.Rel, err.message()); }

int64_t bytesOf(const Action& a, const Snapshot& local) {
  auto localSize = [&] {
    auto it = local.find(a.Rel);
    return it == local.end() ? int64_t{0} : it->second.Size;
  };
  if (a.Kind == kUpload) return localSize();
  if (a.Kind == kDownload) return a.RemoteSize;
  if (a.Kind == kConflict) return a.Mixed ? 0 : a.RemoteSize + localSize();
  return 0;
}

}  // namespace

// ---- the ledger ----

ledger newLedger(Engine& e, const Baseline& base) {
  ledger l;
  l.e = &e;
  l.rows = base;
  l.last = base::Now();
  return l;
}

bool ledger::due() const {
  return dirty >= e->checkpointEvery() || (dirty > 0 && base::Now() - last >= kCheckpointAge);
}

void ledger::checkpoint(const base::Context& ctx) {
  resolvePending(ctx);
  if (auto s = e->Store->SaveBaseline(e->Pair.ID, rows); !s) {
    e->logf("!! checkpoint: " + s.error().message());
  } else {
    e->logf(fmt::format("checkpoint: {} row(s) recorded, {} upload(s) awaiting a listing", rows.size(), pending.size()));
  }
  dirty = 0;
  last = base::Now();
}

void ledger::resolvePending(const base::Context& ctx) {
  if (pending.empty()) return;
  std::map<std::string, std::vector<std::string>> byFolder;
  for (const auto& [rel, _] : pending) byFolder[std::string(relDir(rel))].push_back(rel);
  for (const auto& [folder, rels] : byFolder) {
    auto l = e->API->List(ctx, e->remotePath(folder));
    if (!l) continue;
    for (const std::string& rel : rels) {
      std::string serverName(relBase(e->names ? translate(e->names->toRemote, rel) : rel));
      for (const ListedFile& f : l->Files) {
        if (f.IsDir || f.Basename != serverName) continue;
        rows[rel] = BaselineEntry{pending[rel], fileSig(f.Size, f.LastModified), false};
        pending.erase(rel);
        break;
      }
    }
  }
}

void ledger::keepInStep(const Snapshot& local, const Snapshot& remote, const Baseline& base,
                        const std::set<std::string>& acted) {
  std::set<std::string> all;
  for (const auto& [k, _] : local) all.insert(k);
  for (const auto& [k, _] : remote) all.insert(k);
  for (const auto& [k, _] : base) all.insert(k);
  for (const std::string& rel : all) {
    if (acted.contains(rel)) continue;
    auto li = local.find(rel);
    auto si = remote.find(rel);
    bool L = li != local.end(), S = si != remote.end();
    if (!L && !S) {
      // Gone on both sides: with a folder go the rows below it, which a
      // pass over its parent alone never sees (a file restored there later
      // with its old time must not pass for one deleted on the server).
      rows.erase(rel);
      const std::string below = rel + "/";
      for (auto it = rows.lower_bound(below); it != rows.end() && it->first.starts_with(below);) it = rows.erase(it);
      continue;
    }
    if (base.contains(rel)) continue;
    if (L && S && li->second.IsDir && si->second.IsDir) {
      rows[rel] = BaselineEntry{"dir", "dir", true};
    } else if (L && S && !li->second.IsDir && !si->second.IsDir && sameFileBySig(li->second, si->second)) {
      rows[rel] = BaselineEntry{li->second.Signature(), si->second.Signature(), false};
    }
  }
}

// ---- halting, logging ----

bool Engine::stopOn(const base::Error& err) {
  if (!StopOn || !halt || !StopOn(err)) return false;
  std::lock_guard lock(halt->mu);
  if (!halt->err) halt->err = err;
  if (halt->cancel) halt->cancel();
  return true;
}

std::optional<base::Error> Engine::halted() const {
  if (!halt) return std::nullopt;
  std::lock_guard lock(halt->mu);
  return halt->err;
}

void Engine::logf(const std::string& line) const {
  if (Log) Log(line);
}

// ---- the lock ----

base::Result<std::function<void()>> Engine::holdLock() {
  if (Lock) {
    TRY(Lock->covers(*Store, Pair.ID));
    return std::function<void()>([] {});
  }
  Lock = TRY(Store->LockPair(Pair.ID));
  return std::function<void()>([this] {
    std::shared_ptr<PairLock> l = std::move(Lock);
    Lock.reset();
    if (l) l->Release();
  });
}

// ---- applying a plan ----

void Engine::applyPlan(const base::Context& ctx, ledger& l, const std::vector<Action>& actions, const Snapshot& local,
                       const Snapshot& remote, const Baseline& base, filesync::Result& res, localView* view,
                       bool holding) {
  res.Planned += static_cast<int>(actions.size());
  if (!actions.empty()) {
    ProgressEvent ev;
    ev.Phase = "plan";
    ev.Total = static_cast<int>(actions.size());
    progress(ev, fmt::format("plan: {} change(s) to make", actions.size()));
  }
  std::vector<const Action*> folders, moves, rest;
  std::set<std::string> acted;
  int64_t bytesTotal = 0;
  for (const Action& a : actions) {
    acted.insert(a.Rel);
    bytesTotal += bytesOf(a, local);
    if (a.Kind == kMkdirLocal || a.Kind == kMkdirRemote) {
      folders.push_back(&a);
    } else if (a.Kind == kUpload || a.Kind == kDownload) {
      moves.push_back(&a);
    } else {
      rest.push_back(&a);
    }
  }
  passCtx pc;
  pc.remote = &remote;
  std::mutex mu;
  int recorded = 0;
  HeldItems heldConflicts;
  transferMeter meter(static_cast<int>(actions.size()), bytesTotal, base::Now());

  auto record = [&](const Action& a, const outcome& o, const base::Status& st, const filesync::Result& counts) {
    std::lock_guard lock(mu);
    if (o.side) {
      if (o.side->uploaded && o.side->row) {
        l.rows[o.side->rel] = *o.side->row;
        l.pending.erase(o.side->rel);
      } else {
        l.pending[o.side->rel] = o.side->localSig;
      }
      ++l.dirty;
      if (view && !o.side->localSig.empty()) view->sigs[o.side->rel] = o.side->localSig;
    }
    if (!st) {
      const base::Error& err = st.error();
      if (IsRace(err)) {
        res.Raced.push_back(lineOf(a, err));
        logf(fmt::format("~~ {} {}: {} - both versions are kept next pass", a.Kind, a.Rel, err.message()));
      } else {
        res.Errors.push_back(lineOf(a, err));
        res.Retry.emplace_back(relDir(a.Rel));
        logf(fmt::format("!! {} {}: {}", a.Kind, a.Rel, err.message()));
        if (o.onError) {
          l.rows[a.Rel] = *o.onError;
          l.pending.erase(a.Rel);
          ++l.dirty;
        }
      }
    } else {
      ++recorded;
      ++res.Applied;
      res.Uploaded += counts.Uploaded;
      res.Downloaded += counts.Downloaded;
      res.DeletedLocal += counts.DeletedLocal;
      res.DeletedRemot += counts.DeletedRemot;
      res.Conflicts += counts.Conflicts;
      res.Identical += counts.Identical;
      if (a.Kind == kMkdirRemote) pc.madeRemote.insert(a.Rel);
      if (o.held) {
        heldConflicts[a.Rel] = a.LocalSig;
        ++res.Held;
      }
      if (view) {
        if (a.Kind == kMkdirLocal) view->sigs[a.Rel] = "dir";
        if (a.Kind == kDeleteLocal) view->sigs.erase(a.Rel);
        if (a.Kind == kDownload && o.row) view->sigs[a.Rel] = o.row->Local;
      }
      if (o.drop) {
        l.rows.erase(a.Rel);
        l.pending.erase(a.Rel);
        ++l.dirty;
      } else if (o.row) {
        l.rows[a.Rel] = *o.row;
        l.pending.erase(a.Rel);
        ++l.dirty;
      } else if (!o.pending.empty()) {
        l.pending[a.Rel] = o.pending;
        ++l.dirty;
      }
    }
    if ((st || o.side || o.onError) && l.due()) l.checkpoint(ctx);
    if (auto ev = meter.record(bytesOf(a, local), base::Now())) progress(*ev, transferLine(*ev));
  };
  auto one = [&](const Action& a) {
    filesync::Result counts;
    auto [o, st] = apply(ctx, pc, mu, counts, a);
    record(a, o, st, counts);
    if (!st) stopOn(st.error());
  };
  auto serial = [&](const std::vector<const Action*>& group) {
    for (const Action* a : group) {
      if (ctx.Done()) return false;
      one(*a);
    }
    return !ctx.Done();
  };

  bool go = serial(folders);
  if (go) {
    size_t workers = std::min(moves.size(), static_cast<size_t>(this->transfers()));
    if (workers < 2) {
      go = serial(moves);
    } else {
      std::atomic<size_t> next{0};
      std::vector<std::thread> pool;
      pool.reserve(workers);
      for (size_t w = 0; w < workers; ++w) {
        pool.emplace_back([&] {
          for (size_t i; (i = next.fetch_add(1)) < moves.size();) {
            if (ctx.Done()) continue;  // drained, not started
            one(*moves[i]);
          }
        });
      }
      for (auto& t : pool) t.join();
      go = !ctx.Done();
    }
  }
  if (go) serial(rest);

  l.keepInStep(local, remote, base, acted);
  if (holding) recordHeldConflicts(heldConflicts, res);
  if (!actions.empty()) {
    ProgressEvent ev;
    ev.Phase = "settling";
    ev.Done = recorded;
    ev.Total = static_cast<int>(actions.size());
    progress(ev, fmt::format("settling: {} of {} change(s) recorded", recorded, actions.size()));
  }
}

base::Status Engine::finish(const base::Context& ctx, ledger& l, filesync::Result& res) {
  base::Context use = ctx;
  base::CancelFunc cancelUse = [] {};
  if (ctx.Done()) {
    auto [c, cancel] = base::WithTimeout(base::WithoutCancel(ctx), std::chrono::seconds(5));
    use = c;
    cancelUse = cancel;
    if (!halted()) res.Errors.push_back("stopped: " + ctx.Err().error().message());
  }
  base::Defer done([&] { cancelUse(); });
  l.resolvePending(use);
  TRY(Store->SaveBaseline(Pair.ID, l.rows));
  if (auto s = saveNames(); !s) res.Errors.push_back("save name pairings: " + s.error().message());
  auto swept = Store->SweepLegacyTrash(Pair.ID, 30, now());
  if (!swept) {
    res.Errors.push_back("sweep the old local trash: " + swept.error().message());
  } else if (*swept > 0) {
    logf(fmt::format("old local trash: removed {} expired run(s)", *swept));
  }
  std::sort(res.Retry.begin(), res.Retry.end());
  res.Retry.erase(std::unique(res.Retry.begin(), res.Retry.end()), res.Retry.end());
  return base::Ok();
}

// ---- the pass ----

namespace {

// A pair with history whose folder is gone is never made again empty: its
// drive may be unplugged, and an empty folder would look like everything
// was deleted here.
base::Status guardMissingMirror(const Pair& p, const Baseline& base) {
  if (base.empty()) return base::Ok();
  struct stat st {};
  if (::stat(p.Local.c_str(), &st) == 0 || errno != ENOENT) return base::Ok();
  return base::Fail(base::Errorf(
      "sync folder {} is missing but pair {} has history; nothing was touched. If the folder moved: tavmo sync move {} "
      "<new-path>. If its drive is unplugged: plug it back in. To stop syncing it: tavmo sync remove {}",
      p.Local, p.ID, p.ID, p.ID));
}

}  // namespace

std::pair<base::Context, base::CancelFunc> Engine::newPass(const base::Context& ctx) {
  auto [pctx, cancel] = base::WithCancel(ctx);
  halt = std::make_shared<passHalt>();
  halt->cancel = cancel;
  return {pctx, cancel};
}

base::Result<Snapshot> Engine::walkRemoteRoot(const base::Context& ctx, const std::string& phase) {
  auto snap = WalkRemote(ctx, *API, Pair.Remote, remoteProgress(phase));
  if (snap) return snap;
  if (StopOn && StopOn(snap.error())) return snap;
  if (!API->Mkdir(ctx, Pair.Remote)) return snap;
  logf(fmt::format("+> created {} on the server", Pair.Remote));
  return WalkRemote(ctx, *API, Pair.Remote, remoteProgress(phase));
}

std::pair<filesync::Result, base::Status> Engine::Run(const base::Context& ctx) {
  auto release = holdLock();
  if (!release) return {filesync::Result{}, base::Fail(release.error())};
  base::Defer unlock([&] { (*release)(); });
  if (Pair.File) return runFile(ctx);
  return runFull(ctx);
}

std::pair<filesync::Result, base::Status> Engine::runFull(const base::Context& ctx) {
  filesync::Result res;
  auto [pctx, cancel] = newPass(ctx);
  base::Defer stop([&] { cancel(); });
  const base::Time start = now();
  res.Full = true;
  auto failed = [&](base::Error e) { return std::pair<filesync::Result, base::Status>{res, base::Fail(std::move(e))}; };

  auto loaded = Store->LoadBaseline(Pair.ID);
  if (!loaded) return failed(loaded.error());
  res.FirstRun = !loaded->Found;
  if (auto g = guardMissingMirror(Pair, loaded->Rows); !g) return failed(g.error());
  if (auto m = mkdirAll(Pair.Local, 0755); !m) return failed(base::Wrapf(m.error(), "sync folder {}", Pair.Local));
  auto walked = WalkLocal(Pair.Local);
  if (!walked) return failed(base::Wrapf(walked.error(), "read {}", Pair.Local));
  res.Skipped = walked->Skipped;
  here = static_cast<int>(walked->Nodes.size());
  {
    ProgressEvent ev;
    ev.Phase = "inventory";
    ev.Here = here;
    progress(ev, fmt::format("inventory: {} item(s) here, listing the server\u2026", here));
  }
  auto remote = walkRemoteRoot(pctx, "inventory");
  if (!remote) return failed(remote.error());

  loadNames();
  MappedNames mapped = mapNames(walked->Nodes, *remote, loaded->Rows, true);
  res.Names = std::move(mapped.reports);
  ledger l = newLedger(*this, loaded->Rows);
  std::vector<Action> actions = Plan(mapped.local, mapped.remote, mapped.base, res.FirstRun, now());
  actions = serverRefused(std::move(actions), res.Names);
  auto held = holdPass(std::move(actions), mapped.base, mapped.local, mapped.remote, res.FirstRun, true, res);
  if (!held) return failed(held.error());
  localView view = newLocalView(mapped.local);
  applyPlan(pctx, l, held->actions, mapped.local, mapped.remote, mapped.base, res, &view, held->holding);
  if (auto f = finish(pctx, l, res); !f) return failed(f.error());
  res.LocalFingerprint = fingerprintSigs(view.sigs);
  res.Duration = now() - start;
  if (auto h = halted()) return {res, base::Fail(*h)};
  return {res, base::Ok()};
}

std::pair<filesync::Result, base::Status> Engine::runFile(const base::Context& ctx) {
  filesync::Result res;
  auto [pctx, cancel] = newPass(ctx);
  base::Defer stop([&] { cancel(); });
  const base::Time start = now();
  res.Full = true;
  auto failed = [&](base::Error e) { return std::pair<filesync::Result, base::Status>{res, base::Fail(std::move(e))}; };

  Engine w = *this;
  w.Pair.Local = base::PathDir(Pair.Local);
  w.Pair.Remote = parentRemote(Pair.Remote);
  w.Transfers = 1;
  const std::string localName = base::PathBase(Pair.Local);
  std::string_view remotePart = Pair.Remote;
  if (size_t sep = remotePart.find("://"); sep != std::string_view::npos) remotePart = remotePart.substr(sep + 3);
  remotePart = base::Trim(remotePart, "/");
  std::string serverName(relBase(remotePart));
  w.names = std::make_shared<nameMap>();
  w.names->rules = nameRules();
  if (serverName != localName && !serverName.empty() && serverName != "." && serverName != "/") {
    w.names->toLocal[serverName] = localName;
    w.names->toRemote[localName] = serverName;
  } else {
    serverName = localName;
  }

  auto loaded = Store->LoadBaseline(Pair.ID);
  if (!loaded) return failed(loaded.error());
  res.FirstRun = !loaded->Found;
  if (auto g = guardMissingMirror(w.Pair, loaded->Rows); !g) return failed(g.error());
  if (auto m = mkdirAll(w.Pair.Local, 0755); !m) return failed(base::Wrapf(m.error(), "sync folder {}", w.Pair.Local));

  Snapshot local;
  struct stat st {};
  if (::lstat(Pair.Local.c_str(), &st) != 0) {
    if (errno != ENOENT) return failed(base::ErrnoError("lstat", Pair.Local, errno));
  } else if (!S_ISREG(st.st_mode)) {
    return failed(base::Errorf("{} is not a regular file any more; remove the pair", Pair.Local));
  } else {
    local.emplace(localName, Node{localName, false, static_cast<int64_t>(st.st_size), statMillis(st)});
  }

  auto listing = API->List(pctx, w.Pair.Remote);
  if (!listing) {
    if (!API->Mkdir(pctx, w.Pair.Remote)) return failed(listing.error());
    listing = API->List(pctx, w.Pair.Remote);
    if (!listing) return failed(listing.error());
  }
  Snapshot remote;
  for (const ListedFile& f : listing->Files) {
    if (f.Basename != serverName) continue;
    if (f.IsDir) return failed(base::Errorf("{} is a folder on the server; remove the pair", Pair.Remote));
    remote.emplace(localName, Node{localName, false, f.Size, f.LastModified});
    break;
  }

  ledger l = newLedger(w, loaded->Rows);
  std::vector<Action> actions = Plan(local, remote, loaded->Rows, res.FirstRun, now());
  localView view = newLocalView(local);
  w.applyPlan(pctx, l, actions, local, remote, loaded->Rows, res, &view, false);
  if (auto f = w.finish(pctx, l, res); !f) return failed(f.error());
  std::map<std::string, std::string> own;
  if (auto it = view.sigs.find(localName); it != view.sigs.end()) own.insert(*it);
  res.LocalFingerprint = fingerprintSigs(own);
  res.Duration = now() - start;
  if (auto h = halted()) return {res, base::Fail(*h)};
  return {res, base::Ok()};
}

}  // namespace tavmo::filesync
