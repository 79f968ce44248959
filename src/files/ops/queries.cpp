#include "files/ops/queries.h"

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "catalogue/db/store.h"
#include "catalogue/model/files.h"
#include "edge/srvtext/reader.h"
#include "edge/srvtext/srvtext.h"
#include "files/ops/failure.h"
#include "files/ops/say.h"
#include "files/ops/service.h"

namespace tavmo::ops {

namespace {

// A stored row as an Op, its sources decoded (raw: their text as stored).
Op queriesOp(const model::PendingOp& row, std::string* rawSources) {
  Op op;
  op.ID = row.ID;
  op.Kind = row.Kind;
  op.StorageID = row.StorageID;
  op.DestStorageID = row.DestStorageID;
  op.Dest = row.Dest;
  op.Total = row.Total;
  op.Done = row.Done;
  op.Failed = row.Failed;
  op.Skipped = row.Skipped;
  op.Status = row.Status;
  op.Error = row.Error;
  op.CreatedAt = row.CreatedAt;
  op.StartedAt = row.StartedAt;
  op.FinishedAt = row.FinishedAt;
  op.ActorID = row.ActorID;
  if (!row.CursorJSON.empty()) {
    try {
      auto c = nlohmann::json::parse(row.CursorJSON);
      op.cursorIndex = c.value("index", int64_t{-1});
      op.cursorTarget = c.value("target", std::string());
    } catch (const std::exception&) {
      op.cursorIndex = -1;
    }
  }
  try {
    auto j = nlohmann::json::parse(row.SourcesJSON);
    if (j.is_array()) {
      for (const auto& s : j) {
        if (!s.is_string()) {
          op.Sources.clear();
          break;
        }
        op.Sources.push_back(s.get<std::string>());
      }
    }
  } catch (const std::exception&) {
    op.Sources.clear();
  }
  if (rawSources) *rawSources = row.SourcesJSON;
  return op;
}

void queriesShapeOwnRun(Op& op, const std::string& raw) {
  bool thumb = op.Kind == KindThumbRepair;
  nlohmann::json params = nlohmann::json::object();
  std::string why;
  try {
    params = nlohmann::json::parse(raw);
    if (thumb) {
      auto decoded = decodeThumbParams(params.get<std::vector<std::string>>());
      if (decoded) {
        nlohmann::json refused = nlohmann::json::array();
        for (const auto& r : decoded->Refused) refused.push_back({r.StorageID, r.Code});
        params = {{"mode", decoded->Mode},
                  {"path", decoded->Path},
                  {"reach", decoded->Reach ? nlohmann::json(*decoded->Reach) : nlohmann::json(nullptr)},
                  {"refused", refused}};
      } else {
        why = decoded.error().message();
      }
    } else {
      auto decoded = decodeTrashParams(params.get<std::vector<std::string>>());
      if (decoded) {
        params = {{"days", decoded->Days},
                  {"reach", decoded->Reach ? nlohmann::json(*decoded->Reach) : nlohmann::json(nullptr)}};
      } else {
        why = decoded.error().message();
      }
    }
  } catch (const std::exception& e) {
    why = e.what();
  }
  if (!why.empty()) {
    base::DefaultLogger().Warn(thumb ? "ops: thumb-repair row unreadable; it reaches nothing"
                                     : "ops: trash-empty row unreadable; it reaches nothing",
                               {{"op", op.ID}, {"err", why}});
    params = thumb ? nlohmann::json{{"mode", "fix"}, {"path", ""}, {"reach", nlohmann::json::array()},
                                    {"refused", nlohmann::json::array()}}
                   : nlohmann::json{{"days", 0}, {"reach", nlohmann::json::array()}};
  }
  (thumb ? op.thumb : op.trash) = std::move(params);
  op.tenant = op.Dest;
  op.Sources.clear();
  op.Dest.clear();
}

// A row as callers see it: its failure decoded, its destination storage
// filled in, an own run's parameters in place of its sources.
void queriesShape(Op& op, const std::string& raw) {
  decodeFailure(op);
  if (op.DestStorageID == 0) op.DestStorageID = op.StorageID;
  if (op.Kind == KindThumbRepair || op.Kind == KindTrashEmpty) queriesShapeOwnRun(op, raw);
}

bool queriesCancellable(const Op& op) {
  if (op.Status == StatusPending) return true;
  if (op.Status == StatusRunning) return !finishesOnceStarted(op.Kind);
  return false;
}

}  // namespace

Queries::Queries(std::shared_ptr<db::Store> store, Attach running)
    : store_(std::move(store)), running_(std::move(running)) {}

void Queries::SetDecorator(Decorator d) { decorator_ = std::move(d); }
void Queries::SetAdminTest(AdminTest t) { mayAdminister_ = std::move(t); }

void Queries::finish(const base::Context& ctx, std::vector<Op>& ops) const {
  for (auto& op : ops) {
    if (running_) running_(op);
    op.Cancellable = queriesCancellable(op);
  }
  if (decorator_ && !ops.empty()) decorator_(ctx, ops);
  std::string lang = srvtext::ReaderLangFrom(ctx);
  bool admin = mayAdminister_ ? mayAdminister_(ctx) : false;
  sayErrors(lang, admin, ops);
  for (auto& op : ops) {
    if (op.WaitReason == "storage_scan") op.WaitText = srvtext::Text(lang, "server.ops.wait.storage_scan");
    if (op.Kind == KindTrashEmpty || op.Kind == KindRestore || op.Kind == KindPurge) op.Summary = sayRow(lang, op);
  }
}

base::Result<Op> Queries::Get(const base::Context& ctx, int64_t id) const {
  model::PendingOp row = TRY(store_->GetPendingOp(ctx, id));
  std::string raw;
  Op op = queriesOp(row, &raw);
  queriesShape(op, raw);
  std::vector<Op> one{std::move(op)};
  finish(ctx, one);
  return std::move(one.front());
}

base::Result<std::vector<Op>> Queries::ListFor(const base::Context& ctx, std::string_view status,
                                              const Viewer& v) const {
  db::PendingOpFilter f;
  f.Status = std::string(status);
  if (v.Own) {
    if (v.Actor <= 0) return std::vector<Op>{};
    f.Actor = v.Actor;
  }
  f.All = v.All;
  f.Storages = v.StorageIDs;
  f.Tenant = v.Tenant;
  // Own runs name their tenant, not a storage.
  f.TenantKinds = {std::string(KindTrashEmpty), std::string(KindThumbRepair)};
  std::vector<model::PendingOp> rows = TRY(store_->ListPendingOps(ctx, f));
  std::vector<Op> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    std::string raw;
    Op op = queriesOp(row, &raw);
    queriesShape(op, raw);
    out.push_back(std::move(op));
  }
  finish(ctx, out);
  return out;
}

base::Result<std::optional<Op>> Queries::Latest(const base::Context& ctx, std::string_view kind,
                                                std::string_view tenant, bool onlyActive) const {
  db::OptID id = TRY(store_->LatestPendingOpID(ctx, kind, tenant, onlyActive));
  if (!id) return std::optional<Op>();
  Op op = TRY(Get(ctx, *id));
  return std::optional<Op>(std::move(op));
}

}  // namespace tavmo::ops
