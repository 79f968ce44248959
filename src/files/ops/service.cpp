#include "files/ops/service.h"

#include <charconv>

#include <fmt/format.h>

#include "signin/auth/user.h"
#include "base/log.h"
#include "base/retry.h"
#include "base/strings.h"
#include "lib/sql/value.h"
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
      queries_(opts_.DB, opts_.Dialect,
               [this](Op& op) {
                 attachLive(op);
                 attachWait(op);
               }),
      leases_(opts_.DB, opts_.Dialect, opts_.ServerID),
      wakeup_(std::make_unique<wakeQueue>()),
      archiveWake_(std::make_unique<wakeQueue>()),
      finishWake_(std::make_unique<wakeQueue>()),
      leaseWake_(std::make_unique<wakeQueue>()),
      stopWg_(std::make_unique<waitGroup>()),
      finishWg_(std::make_unique<waitGroup>()) {
  if (opts_.Dialect.empty()) opts_.Dialect = "sqlite";
  if (opts_.DeleteWorkers <= 0) opts_.DeleteWorkers = 4;
}

Service::~Service() {
  Stop();
  stopBackground();
}

void Service::SetSync(std::shared_ptr<DBSync> s) { dbsync_ = std::move(s); }
void Service::SetRenameSync(std::shared_ptr<RenameSync> s) { renameSync_ = std::move(s); }
void Service::SetLocks(LocksFunc f) { locks_ = std::move(f); }
void Service::SetTenantGuard(ReachesFunc f) { reaches_ = std::move(f); }
void Service::SetUploadCommitter(std::shared_ptr<UploadCommitter> c) { uploadCommitter_ = std::move(c); }
void Service::SetPluginRunner(std::shared_ptr<PluginRunner> r) { pluginRunner_ = std::move(r); }
void Service::SetDecorator(Decorator d) { queries_.SetDecorator(std::move(d)); }
void Service::SetRelocationPolicy(RelocationPolicy p, EncryptedNameTest looksEncrypted) {
  relocation_ = std::move(p);
  looksEncrypted_ = std::move(looksEncrypted);
}
void Service::SetAdminTest(AdminTest t) { queries_.SetAdminTest(std::move(t)); }
void Service::SetRestorer(std::shared_ptr<trash::Restorer> r) { restorer_ = std::move(r); }
void Service::SetPurger(std::shared_ptr<trash::Purger> p) { purger_ = std::move(p); }
void Service::SetFinishGrace(base::Duration d) { finishGrace_ = d; }
void Service::AddResumer(std::string kind, std::string label, std::function<void(const Op&)> start) {
  resumers_.push_back({std::move(kind), std::move(label), std::move(start)});
}

std::string Service::q(std::string_view stmt) const { return dialectSQL(opts_.Dialect, stmt); }

// ---- submission --------------------------------------------------------------

base::Status Service::refuseSelfDescendant(int64_t storage, int64_t destStorage,
                                           const std::vector<std::string>& sources, std::string_view dest) const {
  if (storage != destStorage) return base::Ok();
  for (const auto& src : sources) {
    std::string s = normOpPath(src);
    std::string t = normOpPath(joinIntoDir(dest, src));
    bool refused = s.empty() ? !t.empty() : (t != s && (t + "/").starts_with(s + "/"));
    if (refused) {
      return base::Fail("ops: a folder cannot be moved or copied into itself or into one of its own subfolders");
    }
  }
  return base::Ok();
}

base::Result<int64_t> Service::insertRow(const base::Context& ctx, std::string_view kind, int64_t storage,
                                         int64_t destStorage, const std::vector<std::string>& sources,
                                         std::string_view dest, int64_t total, std::optional<int64_t> actor,
                                         std::string_view claim) {
  std::string sourcesJSON = nlohmann::json(sources).dump();
  // The row is this server's from the start: a job it runs from memory
  // (an archive) is claimed by no other server while the lease runs.
  constexpr std::string_view stmt =
      "INSERT INTO pending_ops (kind, storage_id, dest_storage_id, sources_json, dest, total, status, actor_id, "
      "server_id, lease_until, claim_key) VALUES (?,?,?,?,?,?,?,?,?,?,?)";
  const int64_t lease = leaseEnd();
  const std::optional<std::string> claimKey = claim.empty() ? std::nullopt : std::optional(std::string(claim));
  if (opts_.Dialect == "postgres") {
    int64_t id = 0;
    TRY(opts_.DB
            .QueryRow(ctx, q(std::string(stmt) + " RETURNING id"), std::string(kind), storage, destStorage,
                      sourcesJSON, std::string(dest), total, std::string(StatusPending), actor, opts_.ServerID, lease,
                      claimKey)
            .Scan(id));
    return id;
  }
  auto res = TRY(opts_.DB.Exec(ctx, stmt, std::string(kind), storage, destStorage, sourcesJSON, std::string(dest),
                               total, std::string(StatusPending), actor, opts_.ServerID, lease, claimKey));
  if (!res.last_insert_id) return base::Fail("no insert id");
  return *res.last_insert_id;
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
  int64_t id = 0;
  {
    std::unique_lock<std::mutex> lock(settledMu_, std::defer_lock);
    if (settled) lock.lock();
    auto inserted = insertRow(ctx, kind, storage, rowDest, sources, dest, static_cast<int64_t>(sources.size()), actor);
    if (!inserted) return base::Fail(base::Wrap(inserted.error(), "ops: insert"));
    id = *inserted;
    if (settled) settled_[id] = std::move(*settled);
  }
  if (finishesOnceStarted(kind)) {
    pokeFinishing();
  } else {
    poke();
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
  int64_t id = 0;
  {
    std::lock_guard<std::mutex> lock(jobsMu_);
    auto inserted = insertRow(ctx, kind, storage, storage, sources, dest, total, actor);
    if (!inserted) return base::Fail(base::Wrap(inserted.error(), "ops: insert job"));
    id = *inserted;
    jobs_[id] = queuedJob{std::move(run), std::move(cleanup)};
  }
  pokeArchive();
  return Get(ctx, id);
}

// ---- reading -------------------------------------------------------------------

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
  auto res = TRY(opts_.DB.Exec(ctx, q("UPDATE pending_ops SET status=?, finished_at=CURRENT_TIMESTAMP WHERE id=? AND status=?"),
                               std::string(StatusCancelled), id, std::string(StatusPending)));
  if (res.rows_affected.value_or(0) == 0) return false;
  HandlePtr h;
  {
    std::lock_guard<std::mutex> lock(cancelsMu_);
    if (auto it = cancels_.find(id); it != cancels_.end()) h = it->second;
  }
  if (h) h->cancel();
  dropCancelled(id);
  return true;
}

base::Result<bool> Service::Cancel(const base::Context& ctx, int64_t id) {
  if (TRY(cancelQueued(ctx, id))) return true;
  {
    std::lock_guard<std::mutex> lock(claimMu_);
    HandlePtr h;
    {
      std::lock_guard<std::mutex> cl(cancelsMu_);
      if (auto it = cancels_.find(id); it != cancels_.end()) h = it->second;
    }
    if (h) {
      h->cancel();
      return true;
    }
    if (auto it = claimed_.find(id); it != claimed_.end()) {
      it->second = true;
      return true;
    }
  }
  return cancelQueued(ctx, id);
}

bool Service::begin(const Op& op, const HandlePtr& h) {
  std::lock_guard<std::mutex> lock(claimMu_);
  bool requested = false;
  if (auto it = claimed_.find(op.ID); it != claimed_.end()) {
    requested = it->second;
    claimed_.erase(it);
  }
  if (!requested && !finishesOnceStarted(op.Kind)) {
    std::lock_guard<std::mutex> cl(cancelsMu_);
    cancels_[op.ID] = h;
  }
  return requested;
}

void Service::endClaimed(const base::Context& ctx, Op& op) {
  const std::string stmt = q("UPDATE pending_ops SET status=?, finished_at=CURRENT_TIMESTAMP WHERE id=? AND status=?");
  auto res = base::RetryFor(kOpEndRetry, [&] {
    return opts_.DB.Exec(base::WithoutCancel(ctx), stmt, std::string(StatusCancelled), op.ID,
                         std::string(StatusRunning));
  });
  if (!res) {
    base::DefaultLogger().Warn("ops: end a job cancelled as it was claimed", {{"op", op.ID}, {"err", res.error()}});
    return;
  }
  op.Status = StatusCancelled;
  dropCancelled(op.ID);
}

void Service::dropCancelled(int64_t id) {
  std::function<void()> cleanup;
  {
    std::lock_guard<std::mutex> lock(jobsMu_);
    if (auto it = jobs_.find(id); it != jobs_.end()) {
      cleanup = std::move(it->second.cleanup);
      jobs_.erase(it);
    }
  }
  if (cleanup) cleanup();
  forgetSettled(id);
  forgetHeld(id);
}

void Service::forgetSettled(int64_t id) {
  std::lock_guard<std::mutex> lock(settledMu_);
  settled_.erase(id);
}

// ---- live progress -----------------------------------------------------------------

LivePtr Service::liveFor(int64_t id) const {
  std::lock_guard<std::mutex> lock(liveMu_);
  auto it = live_.find(id);
  return it == live_.end() ? nullptr : it->second;
}

void Service::attachLive(Op& op) const {
  LivePtr lp = liveFor(op.ID);
  if (!lp) return;
  op.BytesDone = lp->done.load();
  op.BytesTotal = lp->total.load();
  auto [done, found] = lp->objects->Load();
  op.ObjectsTotal = found;
  op.ObjectsDone = done;
}

}  // namespace tavmo::ops
