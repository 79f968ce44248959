#include "catalogue/db/user_meta_pages.h"

#include <fmt/format.h>

#include <algorithm>

#include "catalogue/db/store_codecs.h"
#include "catalogue/db/tx.h"
#include "catalogue/listorder/listorder.h"

namespace tavmo::db {
namespace {

constexpr size_t kMetaAtBatch = 500;

constexpr std::string_view kMetaLiveFrom =
    " FROM user_node_meta m JOIN nodes n ON n.id=m.node_id"
    " WHERE m.user_id=? AND m.meta_key=? AND n.deleted_at IS NULL";

// The ORDER BY terms of an order; folders come first for the node keys in
// either direction.
std::string metaPageOrder(const listorder::Order& order) {
  std::string_view d = order.Desc ? "DESC" : "ASC";
  constexpr std::string_view kDirsFirst = "CASE WHEN n.type='dir' THEN 0 ELSE 1 END ASC";
  const std::string& k = order.Key;
  if (k == listorder::KeyName || k == listorder::KeyType)
    return fmt::format("{}, LOWER(n.name) {}, n.id {}", kDirsFirst, d, d);
  if (k == listorder::KeySize) return fmt::format("{}, n.size {}, n.id {}", kDirsFirst, d, d);
  if (k == listorder::KeyModified)
    return fmt::format("{}, COALESCE(n.backend_mtime, n.created_at) {}, n.id {}", kDirsFirst, d, d);
  return fmt::format("m.updated_at {}, n.id {}", d, d);
}

}  // namespace

std::string UserMetaPageSQL::q(std::string_view stmt) const {
  return Placeholders ? Placeholders(stmt) : std::string(stmt);
}

base::Result<Page<UserMetaEntry>> UserMetaPageSQL::UserNodeMetaPage(const base::Context& ctx, int64_t user_id,
                                                                    std::string_view key,
                                                                    const listorder::Order& order, int64_t limit,
                                                                    int64_t offset) const {
  Page<UserMetaEntry> page;
  TRY(Conn(ctx, Pool)
          .QueryRow(ctx, q(fmt::format("SELECT COUNT(*){}", kMetaLiveFrom)), user_id, key)
          .Scan(page.Total));
  if (limit < 1) limit = 50;
  limit = std::min(limit, kMaxUserMetaPage);
  offset = std::max<int64_t>(offset, 0);
  auto rows = Conn(ctx, Pool).Query(
      ctx,
      q(fmt::format("SELECT m.node_id, m.updated_at{} ORDER BY {} LIMIT ? OFFSET ?", kMetaLiveFrom,
                    metaPageOrder(order))),
      user_id, key, limit, offset);
  page.Items = TRY(CollectScanned<UserMetaEntry>(std::move(rows), [](sql::RowScanner& r) -> base::Result<UserMetaEntry> {
    UserMetaEntry e;
    TRY(r.Scan(e.NodeID, e.At));
    return e;
  }));
  return page;
}

base::Result<IDMap<Time>> UserMetaPageSQL::UserNodeMetaAt(const base::Context& ctx, int64_t user_id,
                                                          std::string_view key, const IDs& node_ids) const {
  IDMap<Time> out;
  if (user_id <= 0) return out;
  for (size_t at = 0; at < node_ids.size(); at += kMetaAtBatch) {
    IDs part(node_ids.begin() + at, node_ids.begin() + std::min(node_ids.size(), at + kMetaAtBatch));
    SQLFragment list = IDList(part, 3, &QuestionMark);
    std::vector<sql::Value> args{sql::Value(user_id), sql::Value(std::string(key))};
    args.insert(args.end(), list.Args.begin(), list.Args.end());
    auto rows = TRY(Conn(ctx, Pool).Query(
        ctx, q("SELECT node_id, updated_at FROM user_node_meta WHERE user_id=? AND meta_key=? AND node_id IN (" +
               list.Text + ")"),
        args));
    while (rows.Next()) {
      int64_t id = 0;
      Time t{};
      TRY(rows.Scan(id, t));
      out[id] = t;
    }
    TRY(rows.Err());
  }
  return out;
}

}  // namespace tavmo::db
