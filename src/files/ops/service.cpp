#include "files/ops/service.h"

#include <charconv>

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "base/defer.h"
#include "signin/auth/user.h"
#include "base/log.h"
#include "base/retry.h"
#include "base/strings.h"
#include "catalogue/db/store.h"
#include "catalogue/model/files.h"
#include "files/ops/executor.h"
#include "files/ops/lanes.h"
#include "files/ops/service_internal.h"

namespace tavmo::ops {

namespace {

const base::ValueKey<std::vector<std::string>> settledKey{"ops.settled"};

bool serviceKnownKind(std::string_view k) {
  return k == KindCopy || k == KindMove || k == KindDelete || k == KindRename || k == KindRestore ||
         k == KindPurge || k == KindPluginAction || k == KindUploadCommit;
}

bool servicePositiveID(std::string_view s) {
  if (s.empty()) return false;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size() && v > 0;
}

// The settled sources a request context carries, as opRel paths.
std::optional<std::set<std::string>> settledFrom(const base::Context& ctx) {
  const auto* list = base::Value(ctx, settledKey);
  if (list == nullptr) return std::nullopt;
  std::set<std::string> out;
  for (const auto& s : *list) out.insert(opRel(s));
  return out;
}

}  // namespace

base::Context WithEncryptionSettled(const base::Context& ctx, std::vector<std::string> sources) {
  return base::WithValue(ctx, settledKey, std::move(sources));
}

std::string SkipsError::Message() const {
  const char* noun = Skipped.size() == 1 ? "entry was" : "entries were";
  std::string out;
  if (SourceKept) {
    out = fmt::format(
        "copied, but the source was kept: {} {} not carried, and a move deletes only what it carried - ",
        Skipped.size(), noun);
  } else {
    out = fmt::format("copied, but {} {} left out: ", Skipped.size(), noun);
  }
  for (size_t i = 0; i < Skipped.size() && i < 5; i++) {
    if (i > 0) out += ", ";
    out += fmt::format("{} ({})", base::Quote(Skipped[i].Path), skipReasonText(Skipped[i].Reason));
  }
  if (Skipped.size() > 5) out += fmt::format(", and {} more", Skipped.size() - 5);
  return out;
}

base::Error SkipsError::AsError() const { return base::Error(Message()).WithPayload(*this); }

Service::Service(Options opts)
    : opts_(std::move(opts)),
      queries_(opts_.Store, [this](Op& op) { state_.attachRunning(op); }),
      leases_(opts_.Store, opts_.ServerID) {
  if (opts_.DeleteWorkers <= 0) opts_.DeleteWorkers = 4;
  exec_ = std::make_unique<Executor>(Executor::Options{opts_.Store, opts_.Resolver, opts_.DeleteWorkers}, state_);
  lanes_ = std::make_unique<Lanes>(Lanes::Options{opts_.Store, opts_.ServerID}, state_, *exec_, leases_, queries_);
}

Service::~Service() {
  Stop();
  // A finishing row past Stop's grace, then what it started in the
  // background, before any part goes.
  lanes_->Join();
  state_.stopBackground();
}

void Service::SetSync(std::shared_ptr<DBSync> s) { exec_->SetSync(std::move(s)); }
void Service::SetRows(writepath::Syncer rows) { exec_->SetRows(std::move(rows)); }
void Service::SetLocks(LocksFunc f) { locks_ = std::move(f); }
void Service::SetTenantGuard(ReachesFunc f) { exec_->SetTenantGuard(std::move(f)); }
void Service::SetUploadCommitter(std::shared_ptr<UploadCommitter> c) { exec_->SetUploadCommitter(std::move(c)); }
void Service::SetPluginRunner(std::shared_ptr<PluginRunner> r) { exec_->SetPluginRunner(std::move(r)); }
void Service::SetDecorator(Decorator d) { queries_.SetDecorator(std::move(d)); }
void Service::SetRelocationPolicy(RelocationPolicy p, callerfs::EncryptedNameTest looksEncrypted) {
  exec_->SetRelocationPolicy(std::move(p), std::move(looksEncrypted));
}
void Service::SetAdminTest(AdminTest t) { queries_.SetAdminTest(std::move(t)); }
void Service::SetRestorer(std::shared_ptr<trash::Restorer> r) { exec_->SetRestorer(std::move(r)); }
void Service::SetPurger(std::shared_ptr<trash::Purger> p) { exec_->SetPurger(std::move(p)); }
void Service::SetFinishGrace(base::Duration d) { lanes_->SetFinishGrace(d); }

// ---- the runner ----------------------------------------------------------------

base::Status Service::Migrate(const base::Context& ctx) { return leases_.Recover(ctx); }
base::Status Service::RenewLeases(const base::Context& ctx) { return leases_.Renew(ctx); }
void Service::Run(const base::Context& ctx) { lanes_->Run(ctx); }
void Service::Stop() { lanes_->Stop(); }
void Service::setTurnWait(base::Duration d) { Lanes::setTurnWait(d); }
void Service::setIdlePoll(base::Duration d) { Lanes::setIdlePoll(d); }
int64_t Service::laneWakeups() const { return lanes_->wakeups(); }


// ---- submission --------------------------------------------------------------

base::Status Service::refuseSelfDescendant(int64_t storage, int64_t destStorage,
                                           const std::vector<std::string>& sources, std::string_view dest) const {
  if (storage != destStorage) return base::Ok();
  for (const auto& src : sources) {
    std::string s = normOpPath(src);
    std::string t = normOpPath(joinIntoDir(dest, src));
    bool refused = s.empty() ? !t.empty() : (t != s && (t + "/").starts_with(s + "/"));
    if (refused) {
      return base::Fail(ErrIntoItself);
    }
  }
  return base::Ok();
}

db::PendingOpUpdate startOwnRow(const std::string& serverID) {
  db::PendingOpUpdate start;
  start.Status = std::string(StatusRunning);
  start.Started = true;
  start.ServerID = serverID;
  start.LeaseUntil = leaseEnd();
  start.IfStatus = std::string(StatusPending);
  return start;
}

base::Result<int64_t> Service::insertRow(const base::Context& ctx, std::string_view kind, int64_t storage,
                                         int64_t destStorage, const std::vector<std::string>& sources,
                                         std::string_view dest, int64_t total, std::optional<int64_t> actor,
                                         std::string_view claim) {
  // The row is this server's from the start: a job it runs from memory
  // (an archive) is claimed by no other server while the lease runs.
  model::PendingOp row;
  row.Kind = std::string(kind);
  row.StorageID = storage;
  row.DestStorageID = destStorage;
  row.SourcesJSON = nlohmann::json(sources).dump();
  row.Dest = std::string(dest);
  row.Total = total;
  row.Status = std::string(StatusPending);
  row.ActorID = actor;
  row.ServerID = opts_.ServerID;
  row.LeaseUntil = leaseEnd();
  if (!claim.empty()) row.ClaimKey = std::string(claim);
  db::OptID id = TRY(opts_.Store->InsertPendingOp(ctx, row));
  if (!id) return base::Fail(kErrClaimHeld);
  return *id;
}

base::Result<Op> Service::Submit(const base::Context& ctx, std::string_view kind, int64_t storage,
                                 const std::vector<std::string>& sources, std::string_view dest) {
  return SubmitTo(ctx, kind, storage, storage, sources, dest);
}

base::Result<Op> Service::SubmitTo(const base::Context& ctx, std::string_view kind, int64_t storage,
                                   int64_t destStorage, const std::vector<std::string>& sources,
                                   std::string_view dest) {
  if (!serviceKnownKind(kind)) return base::Fail(fmt::format("ops: unknown kind {}", base::Quote(kind)));
  if (storage == 0) return base::Fail("ops: missing storage_id");
  if (sources.empty()) return base::Fail("ops: no sources");
  if ((kind == KindCopy || kind == KindMove || kind == KindPluginAction) && dest.empty()) {
    return base::Fail("ops: dest required");
  }
  if (kind == KindRename) {
    if (sources.size() != 1) return base::Fail("ops: a rename takes exactly one item");
    if (dest.ends_with("/") || normOpPath(dest).empty()) return base::Fail("ops: a rename needs the item's new path");
  }
  if (kind == KindRestore || kind == KindPurge) {
    for (const auto& s : sources) {
      if (!servicePositiveID(s)) {
        return base::Fail(
            fmt::format("ops: a restore or a purge names trash entries by id, not {}", base::Quote(s)));
      }
    }
  }
  int64_t effDest = destStorage != 0 ? destStorage : storage;
  TargetLists targets = Targets(kind, sources, dest);
  {
    std::shared_ptr<const writegate::Locks> srcLocks = locks_ ? locks_(ctx, storage) : nullptr;
    TRY(writegate::Check(srcLocks.get(), 0, targets.Sources));
    std::shared_ptr<const writegate::Locks> dstLocks = locks_ ? locks_(ctx, effDest) : nullptr;
    TRY(writegate::Check(dstLocks.get(), 0, targets.Dests));
  }
  if (kind == KindCopy || kind == KindMove) TRY(refuseSelfDescendant(storage, effDest, sources, dest));

  int64_t rowDest = (kind == KindCopy || kind == KindMove) ? effDest : storage;
  std::optional<int64_t> actor;
  if (const model::User* u = auth::UserFrom(ctx); u != nullptr && u->ID > 0) actor = u->ID;

  auto settled = settledFrom(ctx);
  auto inserted = state_.insertSettled(
      [&] { return insertRow(ctx, kind, storage, rowDest, sources, dest, static_cast<int64_t>(sources.size()), actor); },
      std::move(settled));
  if (!inserted) return base::Fail(base::Wrap(inserted.error(), "ops: insert"));
  int64_t id = *inserted;
  if (finishesOnceStarted(kind)) {
    lanes_->pokeFinishing();
  } else if (kind == KindPluginAction) {
    lanes_->pokePlugins();
  } else {
    lanes_->poke();
  }
  return Get(ctx, id);
}

base::Result<Op> Service::SubmitJob(const base::Context& ctx, std::string_view kind, int64_t storage,
                                    const std::vector<std::string>& sources, std::string_view dest, int64_t total,
                                    Job run) {
  return SubmitJobWithCleanup(ctx, kind, storage, sources, dest, total, std::move(run), nullptr);
}

base::Result<Op> Service::SubmitJobWithCleanup(const base::Context& ctx, std::string_view kind, int64_t storage,
                                               const std::vector<std::string>& sources, std::string_view dest,
                                               int64_t total, Job run, std::function<void()> cleanup) {
  if (kind != KindArchiveCreate && kind != KindArchiveExtract) {
    return base::Fail(fmt::format("ops: unsupported job kind {}", base::Quote(kind)));
  }
  if (storage == 0) return base::Fail("ops: missing storage_id");
  if (sources.empty()) return base::Fail("ops: no sources");
  if (dest.empty()) return base::Fail("ops: dest required");
  if (total <= 0 || !run) return base::Fail("ops: invalid job");
  std::optional<int64_t> actor;
  if (const model::User* u = auth::UserFrom(ctx); u != nullptr && u->ID > 0) actor = u->ID;
  auto inserted = state_.queueJob([&] { return insertRow(ctx, kind, storage, storage, sources, dest, total, actor); },
                                  RunState::QueuedJob{std::move(run), std::move(cleanup)});
  if (!inserted) return base::Fail(base::Wrap(inserted.error(), "ops: insert job"));
  int64_t id = *inserted;
  lanes_->pokeArchive();
  return Get(ctx, id);
}

// ---- reading --------------------------------------------------------------------

base::Result<Op> Service::Get(const base::Context& ctx, int64_t id) { return queries_.Get(ctx, id); }

base::Result<std::vector<Op>> Service::List(const base::Context& ctx, std::string_view status) {
  Viewer all;
  all.All = true;
  return queries_.ListFor(ctx, status, all);
}

base::Result<std::vector<Op>> Service::ListIn(const base::Context& ctx, std::string_view status,
                                              const std::optional<std::vector<int64_t>>& storages) {
  Viewer v;
  if (storages) {
    v.StorageIDs = *storages;
  } else {
    v.All = true;
  }
  return queries_.ListFor(ctx, status, v);
}

base::Result<std::vector<Op>> Service::ListFor(const base::Context& ctx, std::string_view status, const Viewer& v) {
  return queries_.ListFor(ctx, status, v);
}

// ---- cancelling ------------------------------------------------------------------

base::Result<bool> Service::cancelQueued(const base::Context& ctx, int64_t id) {
  db::PendingOpUpdate end;
  end.Status = std::string(StatusCancelled);
  end.Finished = true;
  end.IfStatus = std::string(StatusPending);
  if (!TRY(opts_.Store->UpdatePendingOp(ctx, id, end))) return false;
  state_.cancelHandleOf(id);
  state_.dropCancelled(id);
  return true;
}

base::Result<bool> Service::Cancel(const base::Context& ctx, int64_t id) {
  if (TRY(cancelQueued(ctx, id))) return true;
  if (state_.requestCancel(id)) return true;
  return cancelQueued(ctx, id);
}

// ---- own background runs ---------------------------------------------------------------

void Service::Completion::Wait() {
  std::unique_lock<std::mutex> lock(mu);
  cv.wait(lock, [&] { return closed; });
}

void Service::startOwnRun(CompletionMap& done, const Op& op, OwnRun run) {
  auto c = std::make_shared<Completion>();
  {
    std::lock_guard<std::mutex> lock(done.mu);
    if (done.m.contains(op.ID)) return;
    done.m[op.ID] = c;
  }
  base::Context life = state_.lifeCtx();
  auto [runCtx, cancel] = base::WithCancel(life);
  HandlePtr h = newCancelHandle(cancel);
  state_.addCancel(op.ID, h);
  state_.background().Go("ops-own-run", [this, &done, c, op, run = std::move(run), runCtx, cancel, life, h] {
    base::Defer after{[&] {
      cancel();
      state_.dropCancel(op.ID);
      {
        std::lock_guard<std::mutex> lock(c->mu);
        c->closed = true;
      }
      c->cv.notify_all();
      std::lock_guard<std::mutex> lock(done.mu);
      done.m.erase(op.ID);
    }};
    run(runCtx, life, op, h);
  });
}

Service::CompletionPtr Service::doneOf(CompletionMap& done, int64_t id) {
  std::lock_guard<std::mutex> lock(done.mu);
  auto it = done.m.find(id);
  return it == done.m.end() ? nullptr : it->second;
}

}  // namespace tavmo::ops
