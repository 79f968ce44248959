#include "files/ops/queries.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/strings.h"
#include "catalogue/db/catalogue_folders.h"
#include "catalogue/db/not_found.h"
#include "lib/sql/value.h"
#include "edge/srvtext/reader.h"
#include "edge/srvtext/srvtext.h"
#include "files/ops/failure.h"
#include "files/ops/say.h"
#include "files/ops/service.h"

namespace tavmo::ops {

namespace {

constexpr std::string_view kSelectCols =
    "SELECT id, kind, storage_id, COALESCE(dest_storage_id,0), sources_json, COALESCE(dest,''), total, done, "
    "failed, COALESCE(skipped,0), status, COALESCE(error,''), created_at, started_at, finished_at, actor_id, "
    "COALESCE(cursor_json,'') FROM pending_ops";

base::Result<Op> queriesScan(sql::RowScanner& r, std::string* rawSources) {
  Op op;
  std::string sourcesJSON;
  std::optional<int64_t> actor;
  std::string cursor;
  TRY(r.Scan(op.ID, op.Kind, op.StorageID, op.DestStorageID, sourcesJSON, op.Dest, op.Total, op.Done, op.Failed,
             op.Skipped, op.Status, op.Error, op.CreatedAt, op.StartedAt, op.FinishedAt, actor, cursor));
  op.ActorID = actor;
  if (!cursor.empty()) {
    try {
      auto c = nlohmann::json::parse(cursor);
      op.cursorIndex = c.value("index", int64_t{-1});
      op.cursorTarget = c.value("target", std::string());
    } catch (const std::exception&) {
      op.cursorIndex = -1;
    }
  }
  try {
    auto j = nlohmann::json::parse(sourcesJSON);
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
  if (rawSources) *rawSources = std::move(sourcesJSON);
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

std::string dialectSQL(std::string_view dialect, std::string_view stmt) {
  if (dialect != "postgres") return std::string(stmt);
  return db::DollarPlaceholders(stmt);
}

Queries::Queries(sql::DB db, std::string dialect, Attach running)
    : db_(std::move(db)), dialect_(std::move(dialect)), running_(std::move(running)) {}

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
  auto row = db_.QueryRow(ctx, q(std::string(kSelectCols) + " WHERE id=?"), id);
  std::string raw;
  auto scanned = queriesScan(row, &raw);
  if (!scanned) {
    if (base::Is(scanned.error(), sql::kErrNoRows)) return base::Fail(scanned.error().AlsoIs(db::ErrNotFound));
    return base::Fail(scanned.error());
  }
  Op op = std::move(*scanned);
  queriesShape(op, raw);
  std::vector<Op> one{std::move(op)};
  finish(ctx, one);
  return std::move(one.front());
}

base::Result<std::vector<Op>> Queries::ListFor(const base::Context& ctx, std::string_view status,
                                              const Viewer& v) const {
  std::vector<std::string> conds;
  std::vector<sql::Value> args;
  if (!status.empty()) {
    conds.push_back("status=?");
    args.emplace_back(std::string(status));
  }
  if (v.Own) {
    if (v.Actor <= 0) return std::vector<Op>{};
    conds.push_back("actor_id=?");
    args.emplace_back(v.Actor);
  }
  if (!v.All) {
    std::vector<std::string> terms;
    if (!v.StorageIDs.empty()) {
      std::string marks;
      for (size_t i = 0; i < v.StorageIDs.size(); i++) marks += i ? ",?" : "?";
      terms.push_back("storage_id IN (" + marks + ")");
      for (int64_t id : v.StorageIDs) args.emplace_back(id);
      terms.push_back("COALESCE(dest_storage_id,0) IN (" + marks + ")");
      for (int64_t id : v.StorageIDs) args.emplace_back(id);
    }
    if (!v.Tenant.empty()) {
      terms.push_back("(kind IN (?,?) AND COALESCE(dest,'')=?)");
      args.emplace_back(std::string(KindTrashEmpty));
      args.emplace_back(std::string(KindThumbRepair));
      args.emplace_back(v.Tenant);
    }
    if (terms.empty()) return std::vector<Op>{};
    conds.push_back("(" + base::Join(terms, " OR ") + ")");
  }
  std::string stmt(kSelectCols);
  if (!conds.empty()) stmt += " WHERE " + base::Join(conds, " AND ");
  stmt += " ORDER BY id DESC LIMIT 200";
  auto rows = TRY(db_.Query(ctx, q(stmt), args));
  std::vector<Op> out;
  while (rows.Next()) {
    std::string raw;
    Op op = TRY(queriesScan(rows, &raw));
    queriesShape(op, raw);
    out.push_back(std::move(op));
  }
  TRY(rows.Err());
  rows.Close();
  finish(ctx, out);
  return out;
}


base::Result<std::optional<Op>> Queries::Latest(const base::Context& ctx, std::string_view kind,
                                                std::string_view tenant, bool onlyActive) const {
  std::string stmt = "SELECT id FROM pending_ops WHERE kind=? AND COALESCE(dest,'')=?";
  if (onlyActive) stmt += " AND status IN ('pending','running')";
  stmt += " ORDER BY id DESC LIMIT 1";
  int64_t id = 0;
  auto st = db_.QueryRow(ctx, q(stmt), std::string(kind), std::string(tenant)).Scan(id);
  if (!st) {
    if (base::Is(st.error(), sql::kErrNoRows)) return std::optional<Op>();
    return base::Fail(st.error());
  }
  Op op = TRY(Get(ctx, id));
  return std::optional<Op>(std::move(op));
}

}  // namespace tavmo::ops
