#include "catalogue/db/nodes_under.h"

#include <algorithm>
#include <functional>

#include "base/strings.h"
#include "catalogue/db/tx.h"
#include "kit/syspath/syspath.h"

namespace tavmo::db {

std::string NodeTreePath(std::string_view path) {
  std::string c = base::CleanPath("/" + std::string(base::Trim(path, "/")));
  return std::string(base::Trim(c, "/"));
}

std::string NodesUnderSQL::q(std::string_view s) const {
  return Placeholders ? Placeholders(s) : std::string(s);
}

std::string NodesUnderSQL::p() const { return Path.empty() ? std::string("path") : Path; }

void NodesUnderSQL::atFolder(std::string& s, std::vector<sql::Value>& args, int64_t storage_id,
                             const std::string& s1, const std::string& s2) const {
  const std::string P = p();
  s += "storage_id=?";
  args.emplace_back(storage_id);
  if (Key) {
    s += " AND " + Key("path") + " IN (" + Key("?") + ", " + Key("?") + ")";
    args.emplace_back(s1);
    args.emplace_back(s2);
  }
  // "path IS NOT NULL" is the condition of the partial index on
  // (storage_id, path): SQLite uses that index only when it is spelled out.
  s += " AND path IS NOT NULL AND " + P + " IN (?, ?)";
  args.emplace_back(s1);
  args.emplace_back(s2);
}

void NodesUnderSQL::below(std::string& s, std::vector<sql::Value>& args, int64_t storage_id,
                          const std::string& form) const {
  const std::string P = p();
  std::string lo = form + "/", hi = form + "0";
  s += "storage_id=?";
  args.emplace_back(storage_id);
  if (Key) {
    // Cut keys can make a path inside the range equal the cut high bound:
    // the key range is closed, the exact comparison decides.
    s += " AND " + Key("path") + ">=" + Key("?") + " AND " + Key("path") + "<=" + Key("?");
    args.emplace_back(lo);
    args.emplace_back(hi);
  }
  s += " AND path IS NOT NULL AND " + P + ">=? AND " + P + "<?";
  args.emplace_back(lo);
  args.emplace_back(hi);
}

base::Result<std::vector<model::Node>> NodesUnderSQL::ListNodesUnder(const base::Context& ctx, int64_t storage_id,
                                                                     std::string_view path,
                                                                     bool include_deleted) const {
  std::string t = NodeTreePath(path);
  if (t.empty()) return std::vector<model::Node>{};
  std::string s1 = "/" + t, s2 = t;
  std::string live = include_deleted ? "" : " AND deleted_at IS NULL";
  std::string stmt;
  std::vector<sql::Value> args;
  stmt += "SELECT " + Columns + " FROM nodes WHERE ";
  atFolder(stmt, args, storage_id, s1, s2);
  stmt += live;
  for (const std::string* form : {&s1, &s2}) {
    stmt += " UNION ALL SELECT " + Columns + " FROM nodes WHERE ";
    below(stmt, args, storage_id, *form);
    stmt += live;
  }
  auto rows = TRY(Conn(ctx, Pool).Query(ctx, q(stmt), args));
  std::vector<model::Node> out;
  while (rows.Next()) out.push_back(TRY(Scan(rows)));
  TRY(rows.Err());
  std::ranges::sort(out, {}, &model::Node::ID);
  return out;
}

base::Result<std::vector<model::Node>> NodesUnderSQL::ListLiveNodesUnderPage(const base::Context& ctx,
                                                                             int64_t storage_id,
                                                                             std::string_view path,
                                                                             int64_t after_id,
                                                                             int64_t limit) const {
  if (limit < 1 || limit > 5000) limit = 1000;
  std::string t = NodeTreePath(path);
  std::string stmt;
  std::vector<sql::Value> args;
  if (t.empty()) {
    stmt = "SELECT " + Columns + " FROM nodes WHERE storage_id=? AND deleted_at IS NULL AND id>? ORDER BY id LIMIT ?";
    args = {sql::Value(storage_id), sql::Value(after_id), sql::Value(limit)};
  } else {
    // Each branch is cut to the page on its own, so the engine sorts at
    // most three pages whatever the size of the tree.
    std::string s1 = "/" + t, s2 = t;
    auto branch = [&](const std::function<void()>& where) {
      stmt += "SELECT * FROM (SELECT " + Columns + " FROM nodes WHERE ";
      where();
      stmt += " AND deleted_at IS NULL AND id>? ORDER BY id LIMIT ?) p" + std::to_string(args.size());
      args.emplace_back(after_id);
      args.emplace_back(limit);
    };
    stmt = "SELECT * FROM (";
    branch([&] { atFolder(stmt, args, storage_id, s1, s2); });
    for (const std::string* form : {&s1, &s2}) {
      stmt += " UNION ALL ";
      branch([&] { below(stmt, args, storage_id, *form); });
    }
    stmt += ") page ORDER BY 1 LIMIT ?";
    args.emplace_back(limit);
  }
  auto rows = TRY(Conn(ctx, Pool).Query(ctx, q(stmt), args));
  std::vector<model::Node> out;
  while (rows.Next()) out.push_back(TRY(Scan(rows)));
  TRY(rows.Err());
  return out;
}

base::Result<std::vector<model::Node>> NodesUnderSQL::ListStaleNodesUnder(const base::Context& ctx,
                                                                          int64_t storage_id, std::string_view path,
                                                                          base::Time before) const {
  std::string t = NodeTreePath(path);
  if (t.empty()) return std::vector<model::Node>{};
  std::string s1 = "/" + t, s2 = t;
  sql::Value at = Time(before);
  std::string stmt;
  std::vector<sql::Value> args;
  bool first = true;
  for (const std::string* form : {&s1, &s2}) {
    if (!first) stmt += " UNION ALL ";
    first = false;
    stmt += "SELECT " + Columns + " FROM nodes WHERE ";
    below(stmt, args, storage_id, *form);
    stmt += " AND deleted_at IS NULL AND seen_at<?";
    args.push_back(at);
  }
  auto rows = TRY(Conn(ctx, Pool).Query(ctx, q(stmt), args));
  std::vector<model::Node> out;
  while (rows.Next()) out.push_back(TRY(Scan(rows)));
  TRY(rows.Err());
  return out;
}

std::pair<std::string, std::vector<sql::Value>> NodesUnderSQL::CountLiveStatement(int64_t storage_id,
                                                                                  std::string_view path) const {
  std::string t = NodeTreePath(path);
  if (t.empty()) return {};
  std::string s1 = "/" + t, s2 = t;
  std::string stmt = "SELECT (SELECT COUNT(*) FROM nodes WHERE ";
  std::vector<sql::Value> args;
  below(stmt, args, storage_id, s1);
  stmt += " AND deleted_at IS NULL) + (SELECT COUNT(*) FROM nodes WHERE ";
  below(stmt, args, storage_id, s2);
  stmt += " AND deleted_at IS NULL)";
  return {q(stmt), std::move(args)};
}

base::Result<int64_t> NodesUnderSQL::CountLiveNodesUnder(const base::Context& ctx, int64_t storage_id,
                                                         std::string_view path) const {
  auto [stmt, args] = CountLiveStatement(storage_id, path);
  if (stmt.empty()) return int64_t{0};
  int64_t n = 0;
  TRY(Conn(ctx, Pool).QueryRow(ctx, stmt, args).Scan(n));
  return n;
}

base::Result<bool> NodesUnderSQL::HasLiveNodesUnder(const base::Context& ctx, int64_t storage_id,
                                                    std::string_view path) const {
  std::string t = NodeTreePath(path);
  if (t.empty()) return false;
  std::string s1 = "/" + t, s2 = t;
  std::string stmt = "SELECT CASE WHEN EXISTS (SELECT 1 FROM nodes WHERE ";
  std::vector<sql::Value> args;
  below(stmt, args, storage_id, s1);
  stmt += " AND deleted_at IS NULL) OR EXISTS (SELECT 1 FROM nodes WHERE ";
  below(stmt, args, storage_id, s2);
  stmt += " AND deleted_at IS NULL) THEN 1 ELSE 0 END";
  int64_t n = 0;
  TRY(Conn(ctx, Pool).QueryRow(ctx, q(stmt), args).Scan(n));
  return n == 1;
}

namespace {

// Characters, as SQL's SUBSTR counts them in UTF-8 text.
int64_t textChars(std::string_view s) {
  int64_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

}  // namespace

base::Result<int64_t> NodesUnderSQL::MoveSubtree(const base::Context& ctx, int64_t storage_id, std::string_view from,
                                                 std::string_view to) const {
  return rewriteSubtree(ctx, storage_id, from, to, Rewrite::kLive);
}

base::Result<int64_t> NodesUnderSQL::TrashSubtree(const base::Context& ctx, int64_t storage_id, std::string_view from,
                                                  std::string_view to, std::optional<int64_t> deleted_by) const {
  return rewriteSubtree(ctx, storage_id, from, to, Rewrite::kTrash, deleted_by);
}

base::Result<int64_t> NodesUnderSQL::RestoreSubtree(const base::Context& ctx, int64_t storage_id,
                                                    std::string_view from, std::string_view to) const {
  return rewriteSubtree(ctx, storage_id, from, to, Rewrite::kRestore);
}

base::Result<int64_t> NodesUnderSQL::rewriteSubtree(const base::Context& ctx, int64_t storage_id,
                                                    std::string_view from, std::string_view to, Rewrite how,
                                                    std::optional<int64_t> deleted_by) const {
  std::string f = NodeTreePath(from), t = NodeTreePath(to);
  if (f.empty() || t.empty()) return base::Fail("db: move subtree: the root neither moves nor takes a folder's rows");
  if (!PathHash || !PathHashArg) return base::Fail("db: move subtree: no path hash for this engine");
  const std::string target = "/" + t;
  auto join = [&](std::string_view a, std::string_view b) {
    return Concat ? Concat(a, b) : std::string(a) + " || " + std::string(b);
  };
  const std::string moved = join("?", "SUBSTR(path, ?)");
  int64_t n = 0;
  for (const std::string& form : {"/" + f, f}) {
    // Every right-hand side reads the old path: MySQL assigns left to
    // right and later ones see earlier ones, so path goes last. A trashed
    // row keeps its former path as its storage key.
    const sql::Value tail(target), from_char(textChars(form) + 1);
    std::vector<sql::Value> args{tail, from_char, PathHashArg(storage_id)};
    std::string stmt = "UPDATE nodes SET path_hash=" + PathHash(moved) + ", storage_key=";
    if (how == Rewrite::kTrash) {
      stmt += "path";
    } else {
      stmt += moved;
      args.insert(args.end(), {tail, from_char});
    }
    if (how == Rewrite::kTrash) {
      stmt += ", deleted_at=CURRENT_TIMESTAMP, deleted_by=?";
      args.push_back(deleted_by ? sql::Value(*deleted_by) : sql::Value());
    }
    if (how == Rewrite::kRestore) stmt += ", deleted_at=NULL, deleted_by=NULL";
    stmt += ", updated_at=CURRENT_TIMESTAMP, path=" + moved + " WHERE ";
    args.insert(args.end(), {tail, from_char});
    below(stmt, args, storage_id, form);
    stmt += how == Rewrite::kRestore ? " AND deleted_at IS NOT NULL" : " AND deleted_at IS NULL";
    auto res = TRY(Conn(ctx, Pool).Exec(ctx, q(stmt), args));
    n += res.rows_affected.value_or(0);
  }
  return n;
}

base::Result<std::optional<std::string>> NodesUnderSQL::RestoreConflict(const base::Context& ctx, int64_t storage_id,
                                                                       std::string_view from,
                                                                       std::string_view to) const {
  std::string f = NodeTreePath(from), t = NodeTreePath(to);
  if (f.empty() || t.empty() || !PathHash || !PathHashArg) return std::optional<std::string>();
  const std::string target = "/" + t;
  auto join = [&](std::string_view a, std::string_view b) {
    return Concat ? Concat(a, b) : std::string(a) + " || " + std::string(b);
  };
  // The new place is computed from the outer row: its columns are named
  // through the table, the inner row's through its alias.
  const std::string moved = join("?", "SUBSTR(nodes.path, ?)");
  for (const std::string& form : {"/" + f, f}) {
    const sql::Value tail(target), from_char(textChars(form) + 1);
    std::vector<sql::Value> args;
    std::string stmt = "SELECT path FROM nodes WHERE ";
    below(stmt, args, storage_id, form);
    stmt += " AND deleted_at IS NOT NULL AND EXISTS (SELECT 1 FROM nodes l WHERE l.storage_id=? AND"
            " l.deleted_at IS NULL AND l.path_hash=" + PathHash(moved) + ") LIMIT 1";
    args.insert(args.end(), {sql::Value(storage_id), tail, from_char, PathHashArg(storage_id)});
    auto rows = TRY(Conn(ctx, Pool).Query(ctx, q(stmt), args));
    if (rows.Next()) {
      std::string path;
      TRY(rows.Scan(path));
      return std::optional<std::string>(target + path.substr(form.size()));
    }
    TRY(rows.Err());
  }
  return std::optional<std::string>();
}

std::string_view VanishedSQL::VanishedIDsQuery() {
  // The trashed rows come from the index of deleted rows (partial where the
  // engine has them), never from a read of every row of the storage; the
  // unary plus keeps the planner off the storage's own indexes.
  return "SELECT id FROM nodes WHERE id IN (SELECT id FROM nodes WHERE deleted_at IS NOT NULL AND id>?)"
         " AND +storage_id=? AND path<>? AND path<>? AND SUBSTR(path, 1, ?)<>? AND SUBSTR(path, 1, ?)<>?"
         " ORDER BY id LIMIT ?";
}

base::Result<std::vector<int64_t>> VanishedSQL::ListVanishedNodeIDs(const base::Context& ctx, int64_t storage_id,
                                                                    int64_t after_id, int64_t limit) const {
  if (limit < 1 || limit > 5000) limit = 500;
  const std::string trash(syspath::kTrash);
  const std::string rooted = "/" + trash;
  std::string stmt(VanishedIDsQuery());
  if (Placeholders) stmt = Placeholders(stmt);
  std::vector<sql::Value> args{sql::Value(after_id),
                               sql::Value(storage_id),
                               sql::Value(rooted),
                               sql::Value(trash),
                               sql::Value(static_cast<int64_t>(rooted.size() + 1)),
                               sql::Value(rooted + "/"),
                               sql::Value(static_cast<int64_t>(trash.size() + 1)),
                               sql::Value(trash + "/"),
                               sql::Value(limit)};
  auto rows = TRY(Conn(ctx, Pool).Query(ctx, stmt, args));
  std::vector<int64_t> out;
  while (rows.Next()) {
    int64_t id = 0;
    TRY(rows.Scan(id));
    out.push_back(id);
  }
  TRY(rows.Err());
  return out;
}

base::Result<int64_t> VanishedSQL::CountChildRows(const base::Context& ctx, int64_t parent_id) const {
  std::string stmt = "SELECT COUNT(*) FROM nodes WHERE parent_id=?";
  if (Placeholders) stmt = Placeholders(stmt);
  int64_t n = 0;
  TRY(Conn(ctx, Pool).QueryRow(ctx, stmt, parent_id).Scan(n));
  return n;
}

}  // namespace tavmo::db
