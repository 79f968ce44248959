// Questions about everything below a folder of the nodes table, and the
// rows deleted where they stood rather than moved into the trash.
//
// A stored path may have a leading "/" or not, so every question covers
// both forms of the folder. Questions below a folder are byte ranges on the
// path ("F/" up to, not including, "F0"), never patterns, so the index on
// (storage_id, path) answers them and no character needs escaping. The
// components hold only their fields, take no locks and are safe for
// concurrent use; statements run on Conn.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "lib/sql/sql.h"
#include "catalogue/model/files.h"

namespace tavmo::db {

using PlaceholderHook = std::function<std::string(std::string_view)>;

// The tree form of a path: outer slashes trimmed, "/" in front, cleaned,
// outer slashes trimmed again; "" for the root ("", "/", ".").
std::string NodeTreePath(std::string_view path);

class NodesUnderSQL {
 public:
  sql::DB Pool;
  PlaceholderHook Placeholders;  // absent: "?" marks kept
  // How a time is bound; must be set.
  std::function<sql::Value(std::optional<base::Time>)> Time;
  // The store's node column list, in its reader's order.
  std::string Columns;
  std::function<base::Result<model::Node>(sql::RowScanner&)> Scan;
  // The expression compared with path bounds; empty: the column path.
  std::string Path;
  // Wraps an expression into an index key form (optional); path
  // comparisons are then made on the key first and exactly after.
  std::function<std::string(std::string_view)> Key;
  // The path hash of pathkey::Hash computed by the engine, for
  // MoveSubtree: PathHash(expr) is SQL over a rooted, cleaned path
  // expression with one placeholder after it, bound to PathHashArg(id).
  std::function<std::string(std::string_view)> PathHash;
  std::function<sql::Value(int64_t)> PathHashArg;
  // Two text expressions joined; absent: a || b.
  std::function<std::string(std::string_view, std::string_view)> Concat;

  // The folder's own row and every row below it, by id.
  base::Result<std::vector<model::Node>> ListNodesUnder(const base::Context& ctx, int64_t storage_id,
                                                        std::string_view path, bool include_deleted) const;
  // A page of the live rows of the folder and below it (the whole storage
  // for the root), by id: at most limit rows (outside 1..5000: 1000) with
  // ids above after_id, so a large tree is walked a page per query.
  base::Result<std::vector<model::Node>> ListLiveNodesUnderPage(const base::Context& ctx, int64_t storage_id,
                                                                std::string_view path, int64_t after_id,
                                                                int64_t limit) const;
  // Live rows strictly below the folder not seen since before.
  base::Result<std::vector<model::Node>> ListStaleNodesUnder(const base::Context& ctx, int64_t storage_id,
                                                             std::string_view path, base::Time before) const;
  // Live rows strictly below the folder.
  base::Result<int64_t> CountLiveNodesUnder(const base::Context& ctx, int64_t storage_id,
                                            std::string_view path) const;
  // The statement CountLiveNodesUnder runs (placeholder hook applied) and
  // its arguments; an empty text for the root, which has no count to ask.
  std::pair<std::string, std::vector<sql::Value>> CountLiveStatement(int64_t storage_id,
                                                                     std::string_view path) const;
  base::Result<bool> HasLiveNodesUnder(const base::Context& ctx, int64_t storage_id, std::string_view path) const;
  // Rewrites the live rows strictly below the folder from to the folder to
  // (rooted, cleaned): path, path hash and storage key, one statement per
  // stored form of from, so it costs no more than the rows' own update.
  // The folder's own row is the caller's (its name and parent change).
  // Joins the caller's transaction; answers the rows moved.
  base::Result<int64_t> MoveSubtree(const base::Context& ctx, int64_t storage_id, std::string_view from,
                                    std::string_view to) const;
  // The same for a folder going into the trash: the live rows below from
  // take their place below to (in the trash tree), are marked deleted and
  // keep their former path as storage key and deleted_by as who deleted
  // them, in one statement per spelling of the path.
  base::Result<int64_t> TrashSubtree(const base::Context& ctx, int64_t storage_id, std::string_view from,
                                     std::string_view to, std::optional<int64_t> deleted_by = std::nullopt) const;
  // And back: the trashed rows below from (in the trash tree) become live
  // again below to.
  base::Result<int64_t> RestoreSubtree(const base::Context& ctx, int64_t storage_id, std::string_view from,
                                       std::string_view to) const;
  // The trashed path below from whose place below to a live row holds (the
  // first found), nullopt when every place is free.
  base::Result<std::optional<std::string>> RestoreConflict(const base::Context& ctx, int64_t storage_id,
                                                           std::string_view from, std::string_view to) const;

 private:
  enum class Rewrite { kLive, kTrash, kRestore };
  base::Result<int64_t> rewriteSubtree(const base::Context& ctx, int64_t storage_id, std::string_view from,
                                       std::string_view to, Rewrite how,
                                       std::optional<int64_t> deleted_by = std::nullopt) const;
  std::string q(std::string_view s) const;
  std::string p() const;
  void atFolder(std::string& s, std::vector<sql::Value>& args, int64_t storage_id, const std::string& s1,
                const std::string& s2) const;
  void below(std::string& s, std::vector<sql::Value>& args, int64_t storage_id, const std::string& form) const;
};

class VanishedSQL {
 public:
  sql::DB Pool;
  PlaceholderHook Placeholders;

  // Ids of deleted rows outside the trash folder, above after_id, by id; a
  // limit outside 1..5000 is 500.
  base::Result<std::vector<int64_t>> ListVanishedNodeIDs(const base::Context& ctx, int64_t storage_id,
                                                         int64_t after_id, int64_t limit) const;
  // Its statement (args: after_id, storage_id, then the trash forms and the
  // limit), before the placeholder hook.
  static std::string_view VanishedIDsQuery();
  // Rows with that parent, deleted ones included.
  base::Result<int64_t> CountChildRows(const base::Context& ctx, int64_t parent_id) const;
};

}  // namespace tavmo::db
