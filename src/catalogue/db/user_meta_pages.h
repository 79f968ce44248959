// Per-person views over the catalogue: pages of one person's per-node meta
// entries of one key (starred files and the like) in a list order, the
// times those entries were set.
//
// Dialect-neutral: each catalogue store embeds them with its handle and,
// for PostgreSQL, the placeholder hook. Stateless besides their fields and
// safe for concurrent use; statements run on Conn, so they join a
// transaction carried in the context.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "catalogue/db/nodes_under.h"
#include "catalogue/db/store_types.h"
#include "lib/sql/sql.h"

namespace tavmo::db {

class UserMetaPageSQL {
 public:
  sql::DB Pool;
  PlaceholderHook Placeholders;  // absent: "?" marks kept

  // One page of the user's entries with key on live nodes, sorted by the
  // order (folders first for name, size, type and modified; entry time
  // otherwise), and their total. A limit below 1 is 50, capped at
  // kMaxUserMetaPage; a negative offset is 0.
  base::Result<Page<UserMetaEntry>> UserNodeMetaPage(const base::Context& ctx, int64_t user_id,
                                                     std::string_view key, const listorder::Order& order,
                                                     int64_t limit, int64_t offset) const;
  // When the user set key on each of the nodes (trashed ones included);
  // nodes without an entry are absent. A user id of 0 or less gives none.
  base::Result<IDMap<Time>> UserNodeMetaAt(const base::Context& ctx, int64_t user_id, std::string_view key,
                                           const IDs& node_ids) const;

 private:
  std::string q(std::string_view stmt) const;
};

// The largest page UserNodeMetaPage returns.
inline constexpr int64_t kMaxUserMetaPage = 5000;

}  // namespace tavmo::db
