// Per-user node meta (stars and the like), tags and their links to nodes,
// and the per-person pages and preference lists of the shared components.
#include <fmt/format.h>

#include <algorithm>

#include "catalogue/db/sqlstore/rows.h"
#include "catalogue/db/sqlstore/dialect.h"
#include "catalogue/db/sqlstore/store.h"
#include "catalogue/db/store_codecs.h"
#include "catalogue/db/user_meta_pages.h"

namespace tavmo::db::sqlstore {
namespace {

constexpr std::string_view kTagColumns = "t.id, t.kind, t.tenant_id, t.owner_id, t.name, t.name_key, t.created_at";

base::Result<model::Tag> scanTag(sql::RowScanner& row) {
  model::Tag t;
  TRY(row.Scan(t.ID, t.Kind, t.TenantID, t.OwnerID, t.Name, t.Key, t.CreatedAt));
  return t;
}

// A limit inside [1, cap], else the default.
int64_t metaListLimit(int64_t limit, int64_t cap, int64_t fallback) {
  return limit >= 1 && limit <= cap ? limit : fallback;
}

}  // namespace

// ---- per-user node meta ---------------------------------------------------------

base::Result<void> Store::SetUserNodeMeta(const base::Context& ctx, int64_t user_id, int64_t node_id,
                                          std::string_view key, std::string_view value) {
  TRY(Conn(ctx, db_).Exec(ctx,
                          Upsert("INSERT INTO user_node_meta (user_id, node_id, meta_key, value, updated_at)"
                                 " VALUES (?, ?, ?, ?, CURRENT_TIMESTAMP) ON CONFLICT(user_id, node_id, meta_key)"
                                 " DO UPDATE SET value=excluded.value, updated_at=excluded.updated_at"),
                          user_id, node_id, key, value));
  return base::Ok();
}

base::Result<void> Store::DeleteUserNodeMeta(const base::Context& ctx, int64_t user_id, int64_t node_id,
                                             std::string_view key) {
  TRY(Conn(ctx, db_).Exec(ctx, "DELETE FROM user_node_meta WHERE user_id=? AND node_id=? AND meta_key=?", user_id,
                          node_id, key));
  return base::Ok();
}

base::Result<std::string> Store::GetUserNodeMeta(const base::Context& ctx, int64_t user_id, int64_t node_id,
                                                 std::string_view key) {
  std::string value;
  TRY(Conn(ctx, db_)
          .QueryRow(ctx, "SELECT COALESCE(value, '') FROM user_node_meta WHERE user_id=? AND node_id=? AND meta_key=?",
                    user_id, node_id, key)
          .Scan(value));
  return value;
}

base::Result<StringMap> Store::ListUserNodeMetaForNode(const base::Context& ctx, int64_t user_id, int64_t node_id,
                                                       std::string_view key_prefix) {
  // The prefix is a LIKE pattern as callers give it: its "%" and "_" match.
  std::string stmt = "SELECT meta_key, COALESCE(value, '') FROM user_node_meta WHERE user_id=? AND node_id=?";
  std::vector<sql::Value> args{sql::Value(user_id), sql::Value(node_id)};
  if (!key_prefix.empty()) {
    stmt += " AND meta_key LIKE ?";
    args.emplace_back(std::string(key_prefix) + "%");
  }
  auto rows = TRY(Conn(ctx, db_).Query(ctx, stmt, args));
  StringMap out;
  while (rows.Next()) {
    std::string k, v;
    TRY(rows.Scan(k, v));
    out[std::move(k)] = std::move(v);
  }
  TRY(rows.Err());
  return out;
}

base::Result<std::vector<model::Node>> Store::ListNodesByUserMeta(const base::Context& ctx, int64_t user_id,
                                                                  std::string_view key, int64_t limit) {
  return CollectScanned<model::Node>(
      Conn(ctx, db_).Query(ctx,
                           fmt::format("SELECT {} FROM user_node_meta m JOIN nodes n ON n.id=m.node_id"
                                       " WHERE m.user_id=? AND m.meta_key=? AND n.deleted_at IS NULL"
                                       " ORDER BY m.updated_at DESC, n.id DESC LIMIT ?",
                                       kNodeColumnsN),
                           user_id, key, metaListLimit(limit, 1000, 50)),
      &ScanNode);
}

base::Result<Page<UserMetaEntry>> Store::UserNodeMetaPage(const base::Context& ctx, int64_t user_id,
                                                          std::string_view key, const listorder::Order& order,
                                                          int64_t limit, int64_t offset) {
  return UserMetaPageSQL{db_, {}}.UserNodeMetaPage(ctx, user_id, key, order, limit, offset);
}

base::Result<IDMap<Time>> Store::UserNodeMetaAt(const base::Context& ctx, int64_t user_id, std::string_view key,
                                                const IDs& node_ids) {
  return UserMetaPageSQL{db_, {}}.UserNodeMetaAt(ctx, user_id, key, node_ids);
}

// ---- tags -------------------------------------------------------------------------

base::Result<std::vector<model::Tag>> Store::ListTags(const base::Context& ctx, const model::TagQuery& query) {
  SQLFragment where = TagQueryWhere(query, "t", 1, &QuestionMark);
  return CollectScanned<model::Tag>(
      Conn(ctx, db_).Query(ctx, fmt::format("SELECT {} FROM tags t WHERE {} ORDER BY t.id", kTagColumns, where.Text),
                           where.Args),
      &scanTag);
}

base::Result<model::Tag> Store::CreateTag(const base::Context& ctx, const model::Tag& tag) {
  auto res = TRY(InsertID(ctx, *this, "INSERT INTO tags (kind, tenant_id, owner_id, name, name_key, created_at)"
                                     " VALUES (?, ?, ?, ?, ?, CURRENT_TIMESTAMP)",
                                     tag.Kind, tag.TenantID, tag.OwnerID, tag.Name, tag.Key));
  model::Tag out = tag;
  out.ID = res;
  // Whole seconds, as the row holds it.
  out.CreatedAt = base::FromUnixSeconds(base::UnixSeconds(base::Now()));
  return out;
}

base::Result<std::vector<model::Tag>> Store::ListNodeTags(const base::Context& ctx, int64_t node_id) {
  return CollectScanned<model::Tag>(
      Conn(ctx, db_).Query(ctx,
                           fmt::format("SELECT {} FROM node_tags nt JOIN tags t ON t.id=nt.tag_id"
                                       " WHERE nt.node_id=? ORDER BY t.id",
                                       kTagColumns),
                           node_id),
      &scanTag);
}

base::Result<void> Store::LinkNodeTags(const base::Context& ctx, int64_t node_id, const IDs& add,
                                       const IDs& remove) {
  sql::Tx tx = TRY(BeginOwnTx(ctx, db_));
  auto run = [&]() -> base::Status {
    const std::string link = Upsert(
        "INSERT INTO node_tags (tag_id, node_id, created_at) VALUES (?, ?, CURRENT_TIMESTAMP)"
        " ON CONFLICT(tag_id, node_id) DO UPDATE SET tag_id=excluded.tag_id");
    for (int64_t tag : add) TRY(tx.Exec(ctx, link, tag, node_id));
    for (int64_t tag : remove) {
      TRY(tx.Exec(ctx, "DELETE FROM node_tags WHERE tag_id=? AND node_id=?", tag, node_id));
      TRY(tx.Exec(ctx, "DELETE FROM tags WHERE id=? AND NOT EXISTS (SELECT 1 FROM node_tags WHERE tag_id=?)", tag,
                  tag));
    }
    return tx.Commit();
  };
  base::Status st = run();
  if (!st) {
    (void)tx.Rollback();
    return base::Fail(st.error());
  }
  return base::Ok();
}

base::Result<std::vector<model::Node>> Store::ListNodesByTagIDs(const base::Context& ctx, const IDs& tag_ids,
                                                                int64_t limit) {
  if (tag_ids.empty()) return std::vector<model::Node>{};
  SQLFragment list = IDList(tag_ids, 1, &QuestionMark);
  std::vector<sql::Value> args = list.Args;
  args.emplace_back(metaListLimit(limit, 10000, 500));
  return CollectScanned<model::Node>(
      Conn(ctx, db_).Query(ctx,
                           fmt::format("SELECT {} FROM nodes n WHERE n.deleted_at IS NULL AND n.id IN"
                                       " (SELECT node_id FROM node_tags WHERE tag_id IN ({}))"
                                       " ORDER BY n.updated_at DESC, n.id DESC LIMIT ?",
                                       kNodeColumnsN, list.Text),
                           args),
      &ScanNode);
}

base::Result<std::vector<model::TagPlacement>> Store::ListTagPlacements(const base::Context& ctx,
                                                                        const model::TagQuery& query) {
  SQLFragment where = TagQueryWhere(query, "t", 1, &QuestionMark);
  return CollectScanned<model::TagPlacement>(
      Conn(ctx, db_).Query(ctx,
                           fmt::format("SELECT nt.tag_id, nt.node_id, n.storage_id, n.path FROM node_tags nt"
                                       " JOIN tags t ON t.id=nt.tag_id JOIN nodes n ON n.id=nt.node_id"
                                       " WHERE n.deleted_at IS NULL AND {}",
                                       where.Text),
                           where.Args),
      [](sql::RowScanner& r) -> base::Result<model::TagPlacement> {
        model::TagPlacement p;
        TRY(r.Scan(p.TagID, p.NodeID, p.StorageID, p.Path));
        return p;
      });
}

}  // namespace tavmo::db::sqlstore
