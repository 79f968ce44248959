// Durable state of co-editing: sessions (one per edited document) under a
// revision check, their members, the ordered log of entries, blobs and
// each member's latest cursor. Tables coedit_sessions, coedit_members,
// coedit_entries, coedit_blobs and coedit_cursors.
//
// CoEditSQL is dialect-neutral: each catalogue store embeds it with the
// shared handle and, for PostgreSQL, the placeholder hook. Sequence
// numbers, counters, leases and times (milliseconds) come from the caller.
// Stateless and safe for concurrent use; statements run on Conn, so a
// caller can read, append and write a session back in one transaction.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "catalogue/db/nodes_under.h"
#include "lib/sql/sql.h"
#include "catalogue/model/sharing.h"

namespace tavmo::db {

class CoEditSQL {
 public:
  sql::DB Pool;
  PlaceholderHook Placeholders;  // absent: "?" marks kept

  base::Result<std::optional<model::CoEditSession>> GetCoEditSession(const base::Context& ctx,
                                                                     std::string_view sid) const;
  base::Result<std::optional<model::CoEditSession>> GetCoEditSessionByDoc(const base::Context& ctx,
                                                                          std::string_view doc_key) const;
  // Creates the session at revision 1 (setting s->Rev); false when one
  // with its sid or document key exists.
  base::Result<bool> InsertCoEditSession(const base::Context& ctx, model::CoEditSession* s) const;
  // Writes the session back when its stored revision is still expected_rev
  // (then s->Rev becomes expected_rev + 1); false otherwise, nothing written.
  base::Result<bool> UpdateCoEditSession(const base::Context& ctx, model::CoEditSession* s, int64_t expected_rev) const;
  // The session and every row under its sid; atomic only inside the
  // caller's transaction.
  base::Status DeleteCoEditSession(const base::Context& ctx, std::string_view sid) const;
  // Sessions without members, oldest activity first (limit <= 0: 100).
  base::Result<std::vector<model::CoEditSession>> ListIdleCoEditSessions(const base::Context& ctx, int64_t limit) const;

  base::Result<std::vector<model::CoEditMember>> ListCoEditMembers(const base::Context& ctx,
                                                                   std::string_view sid) const;
  base::Result<std::optional<model::CoEditMember>> GetCoEditMember(const base::Context& ctx, std::string_view sid,
                                                                   std::string_view client) const;
  base::Status InsertCoEditMember(const base::Context& ctx, const model::CoEditMember* m) const;
  base::Status SetCoEditMemberCounter(const base::Context& ctx, std::string_view sid, std::string_view client,
                                      int64_t counter) const;
  base::Result<bool> TouchCoEditMember(const base::Context& ctx, std::string_view sid, std::string_view client,
                                       int64_t seen_ms) const;
  // Removes the member and its cursor; true when a member row went.
  base::Result<bool> DeleteCoEditMember(const base::Context& ctx, std::string_view sid, std::string_view client) const;
  // Members of any session seen before before_ms, oldest first (limit <= 0: 100).
  base::Result<std::vector<model::CoEditMember>> ListStaleCoEditMembers(const base::Context& ctx, int64_t before_ms,
                                                                        int64_t limit) const;

  base::Status InsertCoEditEntry(const base::Context& ctx, const model::CoEditEntry* e) const;
  // Entries after after_seq, ascending (limit <= 0: 256).
  base::Result<std::vector<model::CoEditEntry>> ListCoEditEntries(const base::Context& ctx, std::string_view sid,
                                                                  int64_t after_seq, int64_t limit) const;

  // False when the session already has a blob of that name (the first stays).
  base::Result<bool> InsertCoEditBlob(const base::Context& ctx, const model::CoEditBlob* b) const;
  base::Result<std::optional<model::CoEditBlob>> GetCoEditBlob(const base::Context& ctx, std::string_view sid,
                                                               std::string_view name) const;

  // Creates or replaces the client's cursor.
  base::Status PutCoEditCursor(const base::Context& ctx, const model::CoEditCursor* c) const;
  // Cursors written after after_ms, oldest first.
  base::Result<std::vector<model::CoEditCursor>> ListCoEditCursors(const base::Context& ctx, std::string_view sid,
                                                                   int64_t after_ms) const;

 private:
  std::string q(std::string_view stmt) const;
  base::Result<std::optional<model::CoEditSession>> sessionWhere(const base::Context& ctx, std::string_view column,
                                                                 std::string_view value) const;
  base::Result<int64_t> updateCursor(const base::Context& ctx, const model::CoEditCursor& c) const;
};

}  // namespace tavmo::db
