// Trash emptying as an own background run of the operations service: one
// active per tenant key, live byte progress, row progress at most once a
// second, cumulative counts over resumed runs.
#include <algorithm>
#include <charconv>

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "base/log.h"
#include "base/strings.h"
#include "files/ops/lanes.h"
#include "files/ops/service.h"
#include "files/ops/service_internal.h"
#include "files/trash/pool.h"
#include "files/trash/service.h"
#include "catalogue/db/store.h"
#include "catalogue/model/files.h"
#include "kit/tenant/tenant.h"
#include "signin/auth/user.h"

namespace tavmo::ops {

namespace {

std::optional<int64_t> emptyDecimal(std::string_view s) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

TrashParams emptyParamsOf(const Op& op) {
  TrashParams p;
  if (!op.trash->is_object()) return p;
  p.Days = op.trash->value("days", int64_t{0});
  if (auto it = op.trash->find("reach"); it != op.trash->end() && it->is_array()) p.Reach = it->get<db::IDs>();
  return p;
}

constexpr int kClaimTries = 3;

}  // namespace

std::string TenantKey(const base::Context& ctx) {
  auto scope = tenant::FromContext(ctx);
  if (!scope || scope->IsSupertenant) return "";
  return "tenant:" + std::to_string(scope->ProviderID);
}

std::vector<std::string> encodeTrashParams(const TrashParams& p) {
  std::vector<std::string> out{"days=" + std::to_string(p.Days)};
  if (p.Reach) {
    std::vector<std::string> ids;
    for (int64_t id : *p.Reach) ids.push_back(std::to_string(id));
    out.push_back("reach=" + base::Join(ids, ","));
  }
  return out;
}

base::Result<TrashParams> decodeTrashParams(const std::vector<std::string>& raw) {
  TrashParams p;
  bool days = false;
  for (const auto& item : raw) {
    auto eq = item.find('=');
    if (eq == std::string::npos) return base::Fail(fmt::format("ops: trash-empty: bad parameter {}", base::Quote(item)));
    std::string_view key = std::string_view(item).substr(0, eq), value = std::string_view(item).substr(eq + 1);
    if (key == "days") {
      auto n = emptyDecimal(value);
      if (!n || *n < 0 || value.front() == '+' || value.front() == '-')
        return base::Fail(fmt::format("ops: trash-empty: bad days {}", base::Quote(value)));
      p.Days = *n;
      days = true;
    } else if (key == "reach") {
      db::IDs ids;
      if (!value.empty()) {
        for (const auto& part : base::Split(value, ",")) {
          auto n = emptyDecimal(part);
          if (!n || *n <= 0 || part.front() == '+')
            return base::Fail(fmt::format("ops: trash-empty: bad reach {}", base::Quote(value)));
          ids.push_back(*n);
        }
      }
      p.Reach = std::move(ids);
    } else {
      return base::Fail(fmt::format("ops: trash-empty: unknown parameter {}", base::Quote(item)));
    }
  }
  if (!days) return base::Fail("ops: trash-empty: no day count");
  return p;
}

TrashEmptyArgs TrashEmptyOf(const Op& op) {
  if (op.Kind != KindTrashEmpty) return {};
  return TrashEmptyArgs{emptyParamsOf(op).Days, op.StorageID, op.tenant, true};
}

bool Service::Completion::WaitFor(const base::Context& ctx, base::Duration d) {
  auto reg = ctx.OnCancel([this] {
    std::lock_guard<std::mutex> lock(mu);
    cv.notify_all();
  });
  bool ended = false;
  {
    std::unique_lock<std::mutex> lock(mu);
    ended = cv.wait_for(lock, d, [&] { return closed || ctx.Done(); }) && closed;
  }
  // The request's context outlives this completion.
  reg.Unregister();
  return ended;
}

void Service::SetTrashEmptier(std::shared_ptr<TrashEmptier> e) {
  emptier_ = std::move(e);
  lanes_->AddResumer(std::string(KindTrashEmpty), "trash empty", [this](const Op& row) {
    // Rows purged after the last progress write left no count behind: what
    // is no longer in the trash was purged, and what is still there (failed
    // rows included) is tried again and counted by the resumed run.
    Op op = row;
    TrashParams params = emptyParamsOf(op);
    auto left = emptier_->Tally(base::Background(),
                                {trash::EmptyCutoff(op.CreatedAt, params.Days), op.StorageID, params.Reach});
    if (left) {
      op.Done = std::max<int64_t>(0, op.Total - left->first);
      op.Failed = 0;
    }
    startOwnRun(trashDone_, op, [this](const base::Context& run, const base::Context& life, Op o, HandlePtr h) {
      runTrashEmpty(run, life, std::move(o), std::move(h));
    });
  });
}

base::Result<std::optional<Op>> Service::LatestTrashEmpty(const base::Context& ctx, std::string_view tenant) {
  return queries_.Latest(ctx, KindTrashEmpty, tenant, false);
}

std::shared_ptr<Service::Completion> Service::TrashEmptyDone(int64_t id) { return doneOf(trashDone_, id); }

base::Result<Op> Service::SubmitTrashEmpty(const base::Context& ctx, const TrashEmptyRequest& req) {
  if (!emptier_) return base::Fail("ops: no trash emptier wired");
  if (req.OlderThanDays < 0) return base::Fail("ops: trash-empty: negative day count");
  std::lock_guard<std::mutex> lock(trashMu_);
  auto active = TRY(queries_.Latest(ctx, KindTrashEmpty, req.Tenant, true));
  if (active)
    return base::Fail(base::Error(std::string(ErrTrashBusy.message())).WithSentinel(ErrTrashBusy).WithPayload(std::move(*active)));
  std::optional<int64_t> actor;
  if (const model::User* u = auth::UserFrom(ctx); u != nullptr && u->ID > 0) actor = u->ID;
  auto id = TRY(claimTrashEmpty(ctx, req, actor));
  Op op = TRY(Get(ctx, id));
  auto tally = emptier_->Tally(ctx, {trash::EmptyCutoff(op.CreatedAt, req.OlderThanDays), req.StorageID, req.Reach});
  if (!tally) {
    exec_->fail(ctx, op, tally.error().message());
    return base::Fail(tally.error());
  }
  db::PendingOpUpdate total;
  total.Total = tally->first;
  TRY(opts_.Store->UpdatePendingOp(ctx, id, total));
  auto lp = std::make_shared<liveProgress>();
  lp->total = tally->second;
  state_.setLive(id, lp);
  Op counted = TRY(Get(ctx, id));
  startOwnRun(trashDone_, counted, [this](const base::Context& run, const base::Context& life, Op o, HandlePtr h) {
    runTrashEmpty(run, life, std::move(o), std::move(h));
  });
  return counted;
}

base::Result<int64_t> Service::claimTrashEmpty(const base::Context& ctx, const TrashEmptyRequest& req,
                                               std::optional<int64_t> actor) {
  // Servers sharing the catalogue meet on the claim's unique index; a
  // finished row's claim is cleared and the insert tried again.
  const std::string claim = std::string(KindTrashEmpty) + ":" + req.Tenant;
  for (int attempt = 0; attempt < kClaimTries; ++attempt) {
    auto id = insertRow(ctx, KindTrashEmpty, req.StorageID, req.StorageID,
                        encodeTrashParams({req.OlderThanDays, req.Reach}), req.Tenant, 0, actor, claim);
    if (id) return *id;
    if (!base::Is(id.error(), kErrClaimHeld)) return base::Fail(base::Wrap(id.error(), "ops: insert"));
    auto held = opts_.Store->GetPendingOpByClaimKey(ctx, claim);
    if (!held) {
      if (db::IsNotFound(held.error())) continue;  // let go meanwhile
      return base::Fail(base::Wrap(held.error(), "ops: read the trash-empty claim"));
    }
    const std::string& status = held->Status;
    if (status == StatusPending || status == StatusRunning || status == StatusCancelling) {
      Op active = TRY(Get(ctx, held->ID));
      return base::Fail(base::Error(std::string(ErrTrashBusy.message())).WithSentinel(ErrTrashBusy).WithPayload(std::move(active)));
    }
    TRY(opts_.Store->ClearPendingOpClaimKey(ctx, held->ID));
  }
  return base::Fail("ops: trash-empty: the claim kept changing hands; try again");
}

void Service::runTrashEmpty(const base::Context& run, const base::Context& life, Op op, HandlePtr h) {
  LivePtr lp = state_.liveFor(op.ID);
  if (!lp) {
    lp = std::make_shared<liveProgress>();
    state_.setLive(op.ID, lp);
  }
  const int64_t baseDone = op.Done, baseFailed = op.Failed;
  base::Context bg = base::WithoutCancel(run);
  auto begin = [&] {
    auto res = opts_.Store->UpdatePendingOp(bg, op.ID, startOwnRow(opts_.ServerID));
    return res && *res;
  };
  trash::PurgeResult last;
  trash::progressGate gate(std::chrono::seconds(1));
  auto progress = [&](const trash::PurgeResult& r) {
    last = r;
    lp->done = r.Bytes;
    gate.maybe([&] {
      db::PendingOpUpdate counts;
      counts.Done = baseDone + r.Scanned;
      counts.Failed = baseFailed + r.Failed;
      exec_->writeProgress(bg, op.ID, counts);
    });
  };
  TrashParams params = emptyParamsOf(op);
  auto res = emptier_->RunEmpty(run, {trash::EmptyCutoff(op.CreatedAt, params.Days), op.StorageID, params.Reach},
                                begin, progress);
  if (!res && base::Is(res.error(), trash::ErrEmptyWithdrawn)) return;
  if (res) last = *res;
  const int64_t done = baseDone + last.Scanned, failed = baseFailed + last.Failed;
  const bool cancelled = h && h->cancelled->load();
  if (!res && !cancelled && life.Done()) {
    db::PendingOpUpdate counts;
    counts.Done = done;
    counts.Failed = failed;
    exec_->writeProgress(bg, op.ID, counts);
    return;
  }
  std::string status, text;
  if (cancelled) {
    status = StatusCancelled;
  } else if (!res) {
    status = StatusFailed;
    text = res.error().message();
    base::DefaultLogger().Warn("ops: trash empty failed", {{"op", op.ID}, {"err", res.error()}});
  } else if (failed == 0) {
    status = StatusOK;
  } else if (failed < done) {
    status = StatusPartial;
    text = fmt::format("{} of {} items could not be purged", failed, done);
  } else {
    status = StatusFailed;
    text = fmt::format("{} items could not be purged", failed);
  }
  base::DefaultLogger().Info("trash empty finished", {{"op", op.ID},
                                                      {"status", status},
                                                      {"total", op.Total},
                                                      {"scanned", done},
                                                      {"failed", failed},
                                                      {"bytes", last.Bytes}});
  db::PendingOpUpdate end;
  end.Status = status;
  end.Error = text;
  end.Done = done;
  end.Failed = failed;
  exec_->writeOpEnd(bg, op.ID, std::move(end));
}

}  // namespace tavmo::ops
