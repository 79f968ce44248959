// Marks on node rows: a storage that failed to answer for a node, why a
// link row will not open, and who deleted a row (handed on to the deleted
// rows below a folder trashed into the trash folder).
//
// The components hold only the handle and the placeholder hook, take no
// locks and are safe for concurrent use; statements run on Conn. Mark and
// link-state updates report whether a row changed, so two tasks writing the
// same value see true only once.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "catalogue/db/nodes_under.h"
#include "catalogue/db/store_types.h"
#include "lib/sql/sql.h"

namespace tavmo::db {

// Reason stored for an empty one.
inline constexpr std::string_view kNoAnswerReason = "the storage gave no answer";

// The two prefixes of each folder that subtree questions compare leading
// characters with: the cleaned path with a leading "/" and a trailing "/",
// and the same without the leading "/". Root and empty paths give none;
// each prefix appears once, at its first occurrence.
std::vector<std::string> SubtreePrefixVariants(const std::vector<std::string>& paths);

// The first n characters (UTF-8 code points) of s.
std::string_view FirstChars(std::string_view s, size_t n);
// Number of UTF-8 code points of s.
size_t CharCount(std::string_view s);

class NodeUnavailableSQL {
 public:
  sql::DB Pool;
  PlaceholderHook Placeholders;

  // Marks a live node with the (trimmed, clipped to 500 characters) reason;
  // true when the row changed.
  base::Result<bool> MarkNodeUnavailable(const base::Context& ctx, int64_t node_id, std::string_view reason) const;
  base::Result<bool> ClearNodeUnavailable(const base::Context& ctx, int64_t node_id) const;
  // The mark governing a path: the shallowest marked live row among the
  // path and its ancestors.
  base::Result<std::optional<UnavailableEntry>> UnavailableAt(const base::Context& ctx, int64_t storage_id,
                                                              std::string_view path) const;
};

class NodeLinkStateSQL {
 public:
  sql::DB Pool;
  PlaceholderHook Placeholders;

  // Stores the trimmed state (first 64 characters), or clears it when
  // empty; true when the row changed.
  base::Result<bool> SetNodeLinkState(const base::Context& ctx, int64_t node_id, std::string_view state) const;
  // Non-empty states of the given ids, 500 ids per statement.
  base::Result<std::map<int64_t, std::string>> NodeLinkStates(const base::Context& ctx,
                                                              const std::vector<int64_t>& node_ids) const;
};

class NodeDeletedBySQL {
 public:
  sql::DB Pool;
  PlaceholderHook Placeholders;

  // Records who deleted a deleted node; for a folder in the trash also on
  // its deleted descendants that name nobody yet. A live node is left.
  base::Status SetNodeDeletedBy(const base::Context& ctx, int64_t node_id, std::optional<int64_t> user_id) const;
};

}  // namespace tavmo::db
