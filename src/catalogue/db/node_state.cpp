#include "catalogue/db/node_state.h"

#include <algorithm>
#include <set>

#include "base/strings.h"
#include "catalogue/db/tx.h"
#include "kit/pathkey/pathkey.h"
#include "kit/syspath/syspath.h"

namespace tavmo::db {
namespace {

std::string Q(const PlaceholderHook& hook, std::string_view s) { return hook ? hook(s) : std::string(s); }

constexpr size_t kMaxReason = 500;
constexpr size_t kMaxLinkState = 64;
constexpr size_t kLinkBatch = 500;

}  // namespace

size_t CharCount(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

std::string_view FirstChars(std::string_view s, size_t n) {
  size_t seen = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (seen == n) return s.substr(0, i);
      ++seen;
    }
  }
  return s;
}

std::vector<std::string> SubtreePrefixVariants(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  auto add = [&](std::string p) {
    if (seen.insert(p).second) out.push_back(std::move(p));
  };
  for (const auto& path : paths) {
    std::string c = base::CleanPath("/" + std::string(base::Trim(path, "/")));
    c = std::string(base::TrimRight(c, "/"));
    if (c.empty() || c == "/") continue;
    add(c + "/");
    add(c.substr(1) + "/");
  }
  return out;
}

base::Result<bool> NodeUnavailableSQL::MarkNodeUnavailable(const base::Context& ctx, int64_t node_id,
                                                           std::string_view reason) const {
  std::string r(base::TrimSpace(reason));
  if (r.empty()) r = kNoAnswerReason;
  if (CharCount(r) > kMaxReason) r = std::string(FirstChars(r, kMaxReason - 3)) + "...";
  return Claimed(Conn(ctx, Pool).Exec(
      ctx,
      Q(Placeholders,
        "UPDATE nodes SET unavailable_reason=?, unavailable_at=CURRENT_TIMESTAMP WHERE id=? AND deleted_at IS NULL"
        " AND (unavailable_reason IS NULL OR unavailable_reason<>?)"),
      r, node_id, r));
}

base::Result<bool> NodeUnavailableSQL::ClearNodeUnavailable(const base::Context& ctx, int64_t node_id) const {
  return Claimed(Conn(ctx, Pool).Exec(
      ctx,
      Q(Placeholders,
        "UPDATE nodes SET unavailable_reason=NULL, unavailable_at=NULL WHERE id=? AND unavailable_reason IS NOT NULL"),
      node_id));
}

base::Result<std::optional<UnavailableEntry>> NodeUnavailableSQL::UnavailableAt(const base::Context& ctx,
                                                                                int64_t storage_id,
                                                                                std::string_view path) const {
  std::string c = base::CleanPath("/" + std::string(base::TrimSpace(path)));
  c = std::string(base::Trim(c, "/"));
  if (c.empty() || c == ".") return std::optional<UnavailableEntry>();
  std::vector<std::string> segs = base::Split(c, "/");
  std::string stmt =
      "SELECT id, path, unavailable_reason, unavailable_at FROM nodes WHERE storage_id=? AND deleted_at IS NULL"
      " AND unavailable_reason IS NOT NULL AND path_hash IN (";
  std::vector<sql::Value> args{sql::Value(storage_id)};
  std::string prefix;
  for (size_t i = 0; i < segs.size(); ++i) {
    prefix += "/" + segs[i];
    stmt += i == 0 ? "?" : ", ?";
    args.emplace_back(pathkey::Hash(storage_id, prefix));
  }
  stmt += ")";
  auto rows = TRY(Conn(ctx, Pool).Query(ctx, Q(Placeholders, stmt), args));
  std::optional<UnavailableEntry> kept;
  size_t kept_depth = 0;
  while (rows.Next()) {
    UnavailableEntry e;
    TRY(rows.Scan(e.NodeID, e.Path, e.Reason, e.Since));
    std::string_view inner = base::Trim(e.Path, "/");
    size_t depth = static_cast<size_t>(std::ranges::count(inner, '/'));
    if (!kept || depth < kept_depth) {
      kept = std::move(e);
      kept_depth = depth;
    }
  }
  TRY(rows.Err());
  return kept;
}

base::Result<bool> NodeLinkStateSQL::SetNodeLinkState(const base::Context& ctx, int64_t node_id,
                                                      std::string_view state) const {
  std::string s(FirstChars(base::TrimSpace(state), kMaxLinkState));
  if (s.empty()) {
    return Claimed(Conn(ctx, Pool).Exec(
        ctx, Q(Placeholders, "UPDATE nodes SET link_state=NULL WHERE id=? AND link_state IS NOT NULL"), node_id));
  }
  return Claimed(Conn(ctx, Pool).Exec(
      ctx, Q(Placeholders, "UPDATE nodes SET link_state=? WHERE id=? AND (link_state IS NULL OR link_state<>?)"), s,
      node_id, s));
}

base::Result<std::map<int64_t, std::string>> NodeLinkStateSQL::NodeLinkStates(
    const base::Context& ctx, const std::vector<int64_t>& node_ids) const {
  std::map<int64_t, std::string> out;
  for (size_t start = 0; start < node_ids.size(); start += kLinkBatch) {
    size_t end = std::min(node_ids.size(), start + kLinkBatch);
    std::string stmt = "SELECT id, link_state FROM nodes WHERE id IN (";
    std::vector<sql::Value> args;
    for (size_t i = start; i < end; ++i) {
      stmt += i == start ? "?" : ",?";
      args.emplace_back(node_ids[i]);
    }
    stmt += ") AND link_state IS NOT NULL";
    auto rows = TRY(Conn(ctx, Pool).Query(ctx, Q(Placeholders, stmt), args));
    while (rows.Next()) {
      int64_t id = 0;
      std::string state;
      TRY(rows.Scan(id, state));
      if (!state.empty()) out[id] = std::move(state);
    }
    TRY(rows.Err());
  }
  return out;
}

base::Status NodeDeletedBySQL::SetNodeDeletedBy(const base::Context& ctx, int64_t node_id,
                                                std::optional<int64_t> user_id) const {
  int64_t storage_id = 0;
  std::string type, path;
  auto st = Conn(ctx, Pool)
                .QueryRow(ctx, Q(Placeholders, "SELECT storage_id, type, path FROM nodes WHERE id=? AND deleted_at IS NOT NULL"),
                          node_id)
                .Scan(storage_id, type, path);
  if (!st) {
    if (base::Is(st.error(), sql::kErrNoRows)) return base::Ok();
    return base::Fail(st.error());
  }
  TRY(Conn(ctx, Pool).Exec(ctx, Q(Placeholders, "UPDATE nodes SET deleted_by=? WHERE id=?"), user_id, node_id));
  if (type != model::NodeTypeDir || !syspath::InTrash(path)) return base::Ok();
  for (const auto& prefix : SubtreePrefixVariants({path})) {
    TRY(Conn(ctx, Pool).Exec(ctx,
                             Q(Placeholders,
                               "UPDATE nodes SET deleted_by=? WHERE storage_id=? AND deleted_at IS NOT NULL"
                               " AND deleted_by IS NULL AND SUBSTR(path, 1, ?)=?"),
                             user_id, storage_id, static_cast<int64_t>(CharCount(prefix)), prefix));
  }
  return base::Ok();
}

}  // namespace tavmo::db
