// Thumbnail repair as an own background run of the operations service: one
// active per tenant key, the repairer's counts written at most once a
// second, the final status chosen from its failures and refusals.
#include <charconv>

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "base/log.h"
#include "base/strings.h"
#include "catalogue/db/store.h"
#include "files/ops/lanes.h"
#include "files/ops/service.h"
#include "files/ops/service_internal.h"
#include "files/trash/pool.h"
#include "signin/auth/user.h"

namespace tavmo::ops {

namespace {

std::optional<int64_t> thumbDecimal(std::string_view s) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

ThumbParams thumbParamsOf(const Op& op) {
  ThumbParams p;
  if (!op.thumb->is_object()) {
    p.Reach = db::IDs{};
    return p;
  }
  p.Mode = op.thumb->value("mode", std::string("fix"));
  p.Path = op.thumb->value("path", std::string());
  if (auto it = op.thumb->find("reach"); it != op.thumb->end() && it->is_array()) p.Reach = it->get<db::IDs>();
  if (auto it = op.thumb->find("refused"); it != op.thumb->end() && it->is_array()) {
    for (const auto& r : *it) {
      if (r.is_array() && r.size() == 2) p.Refused.push_back({r[0].get<int64_t>(), r[1].get<std::string>()});
    }
  }
  return p;
}

}  // namespace

std::vector<std::string> encodeThumbParams(const ThumbParams& p) {
  std::vector<std::string> out{"mode=" + p.Mode, "path=" + p.Path};
  if (p.Reach) {
    std::vector<std::string> ids;
    for (int64_t id : *p.Reach) ids.push_back(std::to_string(id));
    out.push_back("reach=" + base::Join(ids, ","));
  }
  if (!p.Refused.empty()) {
    std::vector<std::string> parts;
    for (const auto& r : p.Refused) parts.push_back(std::to_string(r.StorageID) + ":" + r.Code);
    out.push_back("refused=" + base::Join(parts, ","));
  }
  return out;
}

base::Result<ThumbParams> decodeThumbParams(const std::vector<std::string>& raw) {
  ThumbParams p;
  bool mode = false;
  for (const auto& item : raw) {
    auto eq = item.find('=');
    if (eq == std::string::npos) return base::Fail(fmt::format("ops: thumb-repair: bad parameter {}", base::Quote(item)));
    std::string_view key = std::string_view(item).substr(0, eq), value = std::string_view(item).substr(eq + 1);
    if (key == "mode") {
      if (value != "fix" && value != "rebuild")
        return base::Fail(fmt::format("ops: thumb-repair: bad mode {}", base::Quote(value)));
      p.Mode = std::string(value);
      mode = true;
    } else if (key == "path") {
      p.Path = std::string(value);
    } else if (key == "reach") {
      db::IDs ids;
      if (!value.empty()) {
        for (const auto& part : base::Split(value, ",")) {
          auto n = thumbDecimal(part);
          if (!n || *n <= 0 || part.front() == '+')
            return base::Fail(fmt::format("ops: thumb-repair: bad reach {}", base::Quote(value)));
          ids.push_back(*n);
        }
      }
      p.Reach = std::move(ids);
    } else if (key == "refused") {
      for (const auto& part : base::Split(value, ",")) {
        auto c = base::Cut(part, ":");
        auto id = thumbDecimal(c.before);
        if (!id) continue;
        p.Refused.push_back({*id, std::string(c.after)});
      }
    } else {
      return base::Fail(fmt::format("ops: thumb-repair: unknown parameter {}", base::Quote(key)));
    }
  }
  if (!mode) return base::Fail("ops: thumb-repair: no mode");
  return p;
}

ThumbRepairArgs ThumbRepairOf(const Op& op) {
  if (op.Kind != KindThumbRepair) return {};
  ThumbParams p = thumbParamsOf(op);
  return ThumbRepairArgs{ThumbRepairJob{op.StorageID, p.Path, p.Mode, p.Reach}, p.Refused, op.tenant, true};
}

void Service::SetThumbRepairer(std::shared_ptr<ThumbRepairer> r) {
  repairer_ = std::move(r);
  lanes_->AddResumer(std::string(KindThumbRepair), "thumbnail repair", [this](const Op& op) {
    startOwnRun(thumbDone_, op, [this](const base::Context& run, const base::Context& life, Op o, HandlePtr h) {
      runThumbRepair(run, life, std::move(o), std::move(h));
    });
  });
}

base::Result<std::optional<Op>> Service::LatestThumbRepair(const base::Context& ctx, std::string_view tenant) {
  return queries_.Latest(ctx, KindThumbRepair, tenant, false);
}

std::shared_ptr<Service::Completion> Service::ThumbRepairDone(int64_t id) { return doneOf(thumbDone_, id); }

base::Result<Op> Service::SubmitThumbRepair(const base::Context& ctx, int64_t storage, std::string_view path,
                                            std::string_view mode, const db::OptIDs& reach, std::string_view tenant) {
  if (!repairer_) return base::Fail("ops: no thumbnail repairer wired");
  if (mode != "fix" && mode != "rebuild") {
    return base::Fail(fmt::format("ops: thumb-repair: bad mode {}", base::Quote(mode)));
  }
  std::lock_guard<std::mutex> lock(thumbMu_);
  auto active = TRY(queries_.Latest(ctx, KindThumbRepair, tenant, true));
  if (active) {
    return base::Fail(
        base::Error(std::string(ErrThumbBusy.message())).WithSentinel(ErrThumbBusy).WithPayload(std::move(*active)));
  }
  std::optional<int64_t> actor;
  if (const model::User* u = auth::UserFrom(ctx); u != nullptr && u->ID > 0) actor = u->ID;
  ThumbParams p;
  p.Mode = std::string(mode);
  p.Path = std::string(path);
  p.Reach = reach;
  auto id = insertRow(ctx, KindThumbRepair, storage, storage, encodeThumbParams(p), tenant, 0, actor);
  if (!id) return base::Fail(base::Wrap(id.error(), "ops: insert"));
  Op op = TRY(Get(ctx, *id));
  startOwnRun(thumbDone_, op, [this](const base::Context& run, const base::Context& life, Op o, HandlePtr h) {
    runThumbRepair(run, life, std::move(o), std::move(h));
  });
  return Get(ctx, *id);
}

namespace {

// A repair's counts as its row keeps them.
db::PendingOpUpdate repairCounts(const ThumbRepairCounts& c) {
  db::PendingOpUpdate u;
  u.Done = c.Processed;
  u.Failed = c.Failed;
  u.Skipped = c.Skipped;
  return u;
}

}  // namespace

void Service::runThumbRepair(const base::Context& run, const base::Context& life, Op op, HandlePtr h) {
  base::Context bg = base::WithoutCancel(run);
  auto claimed = opts_.Store->UpdatePendingOp(bg, op.ID, startOwnRow(opts_.ServerID));
  if (!claimed || !*claimed) return;
  ThumbRepairArgs args = ThumbRepairOf(op);
  if (auto n = repairer_->CountRepair(run, args.Job)) {
    db::PendingOpUpdate total;
    total.Total = *n;
    exec_->writeProgress(bg, op.ID, total);
  }
  trash::progressGate gate(std::chrono::seconds(1));
  auto progress = [&](const ThumbRepairCounts& c) {
    gate.maybe([&] { exec_->writeProgress(bg, op.ID, repairCounts(c)); });
  };
  ThumbRepairOutcome out = repairer_->RunRepair(run, args.Job, progress);
  const ThumbRepairCounts& n = out.Counts;
  const bool cancelled = h && h->cancelled->load();
  if (out.Err && !cancelled && life.Done()) {
    // A shutdown: the restart's recovery queues the row again.
    exec_->writeProgress(bg, op.ID, repairCounts(n));
    return;
  }
  std::string status, text;
  if (cancelled) {
    status = StatusCancelled;
  } else if (out.Err && n.Refused.empty()) {
    status = StatusFailed;
    text = out.Err->message();
    base::DefaultLogger().Warn("ops: thumbnail repair failed", {{"op", op.ID}, {"err", *out.Err}});
  } else if (!n.Refused.empty()) {
    status = n.Processed > 0 ? StatusPartial : StatusFailed;
  } else if (n.Failed <= 0) {
    status = StatusOK;
  } else {
    status = n.OK + n.Skipped > 0 ? StatusPartial : StatusFailed;
  }
  ThumbParams p = thumbParamsOf(op);
  p.Refused = n.Refused;
  std::string sources = nlohmann::json(encodeThumbParams(p)).dump();
  base::DefaultLogger().Info("thumbnail repair finished", {{"op", op.ID},
                                                           {"status", status},
                                                           {"processed", n.Processed},
                                                           {"ok", n.OK},
                                                           {"failed", n.Failed},
                                                           {"skipped", n.Skipped},
                                                           {"refused", static_cast<int64_t>(n.Refused.size())}});
  db::PendingOpUpdate end = repairCounts(n);
  end.Status = status;
  end.Error = text;
  end.SourcesJSON = sources;
  exec_->writeOpEnd(bg, op.ID, std::move(end));
}

}  // namespace tavmo::ops
