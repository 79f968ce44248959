#include "catalogue/db/file_assoc.h"

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "catalogue/db/store_codecs.h"
#include "catalogue/db/tx.h"

namespace tavmo::db {
namespace {

base::Result<model::AppThumbLimits> scanThumbLimits(sql::RowScanner& row) {
  model::AppThumbLimits l;
  TRY(row.Scan(l.PluginID, l.MaxInputMB, l.TimeoutS, l.MemoryMB, l.Concurrency, l.UpdatedAt));
  return l;
}

}  // namespace

std::string EncodeHandlerList(const std::optional<std::vector<std::string>>& list) {
  if (!list) return "[]";
  return nlohmann::json(*list).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::vector<std::string> DecodeHandlerList(std::string_view text) {
  std::vector<std::string> out;
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_array()) return out;
  for (const auto& v : j) {
    if (!v.is_string()) return {};
    out.push_back(v.get<std::string>());
  }
  return out;
}

base::Result<std::vector<model::FileAssociation>> FileAssocSQL::ListFileAssociations(const base::Context& ctx) const {
  return queryRows<model::FileAssociation>(
      ctx, Pool,
      [](sql::RowScanner& row) -> base::Result<model::FileAssociation> {
        model::FileAssociation a;
        std::optional<std::string> handlers, off;
        TRY(row.Scan(a.Capability, a.Ext, handlers, off, a.UpdatedBy, a.UpdatedAt));
        a.Handlers = DecodeHandlerList(handlers.value_or(""));
        a.Off = DecodeHandlerList(off.value_or(""));
        return a;
      },
      "list file associations",
      q("SELECT capability, ext, handlers_json, off_json, updated_by, updated_at FROM file_associations"
        " ORDER BY capability, ext"));
}

base::Status FileAssocSQL::PutFileAssociation(const base::Context& ctx, const model::FileAssociation* rule) const {
  if (rule == nullptr || rule->Capability.empty() || rule->Ext.empty())
    return base::Fail("file association: capability and ext are required");
  const base::Time now = base::Now();
  return RunInTx(ctx, Pool, [&](const base::Context& tx) -> base::Status {
    TRY(Conn(tx, Pool).Exec(tx, q("DELETE FROM file_associations WHERE capability=? AND ext=?"), rule->Capability,
                            rule->Ext));
    auto res = Conn(tx, Pool).Exec(
        tx,
        q("INSERT INTO file_associations (capability, ext, handlers_json, off_json, updated_by, updated_at)"
          " VALUES (?, ?, ?, ?, ?, ?)"),
        rule->Capability, rule->Ext, EncodeHandlerList(rule->Handlers), EncodeHandlerList(rule->Off),
        rule->UpdatedBy ? sql::Value(*rule->UpdatedBy) : sql::Value(), t(now));
    if (!res) return base::Fail(base::Wrap(res.error(), "insert file association"));
    return base::Ok();
  });
}

base::Result<bool> FileAssocSQL::DeleteFileAssociation(const base::Context& ctx, std::string_view capability,
                                                       std::string_view ext) const {
  auto res =
      Conn(ctx, Pool).Exec(ctx, q("DELETE FROM file_associations WHERE capability=? AND ext=?"), capability, ext);
  return TRY(counted(res, "delete file association")) > 0;
}

base::Result<std::optional<model::AppThumbLimits>> FileAssocSQL::GetAppThumbLimits(const base::Context& ctx,
                                                                                   int64_t plugin_id) const {
  return queryRow<model::AppThumbLimits>(
      ctx, Pool, scanThumbLimits, "get thumbnail limits",
      q("SELECT plugin_id, max_input_mb, timeout_s, memory_mb, concurrency, updated_at FROM app_thumb_limits"
        " WHERE plugin_id=?"),
      plugin_id);
}

base::Status FileAssocSQL::PutAppThumbLimits(const base::Context& ctx, const model::AppThumbLimits* limits) const {
  if (limits == nullptr || limits->PluginID <= 0) return base::Fail("thumbnail limits: plugin id is required");
  const base::Time now = base::Now();
  return RunInTx(ctx, Pool, [&](const base::Context& tx) -> base::Status {
    TRY(Conn(tx, Pool).Exec(tx, q("DELETE FROM app_thumb_limits WHERE plugin_id=?"), limits->PluginID));
    auto res = Conn(tx, Pool).Exec(
        tx,
        q("INSERT INTO app_thumb_limits (plugin_id, max_input_mb, timeout_s, memory_mb, concurrency, updated_at)"
          " VALUES (?, ?, ?, ?, ?, ?)"),
        limits->PluginID, limits->MaxInputMB, limits->TimeoutS, limits->MemoryMB, limits->Concurrency, t(now));
    if (!res) return base::Fail(base::Wrap(res.error(), "insert thumbnail limits"));
    return base::Ok();
  });
}

base::Status FileAssocSQL::DeleteAppThumbLimits(const base::Context& ctx, int64_t plugin_id) const {
  TRY(Conn(ctx, Pool).Exec(ctx, q("DELETE FROM app_thumb_limits WHERE plugin_id=?"), plugin_id));
  return base::Ok();
}

base::Result<NameMap<int64_t>> FileAssocSQL::ThumbnailGenerators(const base::Context& ctx,
                                                                 const OptIDs& storage_ids) const {
  NameMap<int64_t> out;
  if (storage_ids && storage_ids->empty()) return out;
  std::string stmt =
      "SELECT COALESCE(t.generator, ''), COUNT(*) FROM thumbnails t JOIN nodes n ON n.id=t.node_id"
      " WHERE t.state='ready' AND n.deleted_at IS NULL";
  std::vector<sql::Value> args;
  if (storage_ids) {
    stmt += " AND n.storage_id IN (";
    for (size_t i = 0; i < storage_ids->size(); ++i) {
      stmt += i == 0 ? "?" : ",?";
      args.emplace_back((*storage_ids)[i]);
    }
    stmt += ")";
  }
  stmt += " GROUP BY COALESCE(t.generator, '')";
  auto rows = TRY(Conn(ctx, Pool).Query(ctx, q(stmt), args));
  while (rows.Next()) {
    std::string generator;
    int64_t n = 0;
    TRY(rows.Scan(generator, n));
    out[generator] += n;
  }
  TRY(rows.Err());
  return out;
}

base::Result<std::vector<UserPrefsDoc>> FileAssocSQL::ListUserPrefs(const base::Context& ctx,
                                                                    int64_t user_id) const {
  std::string stmt =
      "SELECT surface, COALESCE(doc, ''), updated_at FROM user_prefs WHERE user_id=?"
      " ORDER BY updated_at DESC, surface ASC";
  return CollectScanned<UserPrefsDoc>(Conn(ctx, Pool).Query(ctx, q(stmt), user_id),
                                      [](sql::RowScanner& r) -> base::Result<UserPrefsDoc> {
                                        UserPrefsDoc d;
                                        TRY(r.Scan(d.Surface, d.Doc, d.UpdatedAt));
                                        return d;
                                      });
}

}  // namespace tavmo::db
